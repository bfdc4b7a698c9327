// A shell that keeps the page's channel and decodes every rpc_send, so a
// test answers frames as the backend would.
import { decodeFrame, encodeFrame } from '../rpc/cbor';
import type { ShellChannel, ShellIpc } from '../ipc/shell';

export class FakeShell implements ShellIpc {
  invocations: { command: string; body: unknown }[] = [];
  sent: Record<string, unknown>[] = [];
  failSend: string | null = null;
  failInit: string | null = null;
  private channels: ((m: unknown) => void)[] = [];
  private initialised: ((m: unknown) => void) | null = null;

  async invoke(command: string, body?: unknown): Promise<unknown> {
    this.invocations.push({ command, body });
    if (command === 'rpc_init') {
      if (this.failInit) throw new Error(this.failInit);
      const ref = (body as { channel: string }).channel;
      this.initialised = this.channels[Number(ref.split(':')[1])];
      return null;
    }
    if (command === 'rpc_send') {
      if (this.failSend) throw new Error(this.failSend);
      this.sent.push(decodeFrame(body as Uint8Array) as Record<string, unknown>);
      return null;
    }
    return null;
  }

  openChannel(onMessage: (m: unknown) => void): ShellChannel {
    this.channels.push(onMessage);
    return { reference: `__CHANNEL__:${this.channels.length - 1}` };
  }

  windowLabel(): string | null {
    return 'main';
  }

  /** Delivers one reply frame on the channel, CBOR-encoded. */
  reply(frame: Record<string, unknown>): void {
    this.initialised?.(encodeFrame(frame));
  }

  raw(message: unknown): void {
    this.initialised?.(message);
  }
}

const READY = { status: 'ready', message: 'Ready', db: 'ready', velk: 'ready', store: 'ready', webserver: 'ready' };

type RequestFrame = { op: string; args?: unknown[]; id: number };

export type Handler = (args: unknown[]) => { data: unknown } | { err: { code: number; msg: string } } | 'never';

/**
 * A shell with a backend behind it: each request frame is answered by the
 * handler of its op (core ops as "velk:op"); `signals` gets the stream.
 */
export class FakeBackendShell extends FakeShell {
  handlers: Record<string, Handler> = {};
  signalsId: number | null = null;
  /** Frames kept while start-up is held, and the health shown meanwhile. */
  private held: { frames: RequestFrame[]; health: Record<string, string> } | null = null;

  /**
   * Holds every request but the signals stream, as the backend does while
   * it starts behind the window; the stream reports `health` meanwhile.
   * The returned function ends start-up: the held requests are answered and
   * the ready report follows.
   */
  holdStartup(health: Record<string, string>): () => void {
    this.held = { frames: [], health };
    return () => {
      const frames = this.held?.frames ?? [];
      this.held = null;
      for (const frame of frames) this.answer(frame);
      this.signal('backend.health', READY);
    };
  }

  override async invoke(command: string, body?: unknown): Promise<unknown> {
    // Frames sent back to back: each call answers its own, by position.
    const index = this.sent.length;
    const result = await super.invoke(command, body);
    if (command !== 'rpc_send') return result;
    const frame = this.sent[index] as { op: string; args?: unknown[]; id?: number };
    if (frame.id === undefined) return result;
    const id = frame.id;
    if (frame.op === 'signals') {
      this.signalsId = id;
      const health = this.held?.health ?? READY;
      queueMicrotask(() => {
        this.reply({ sig: id, data: ['ok'] });
        this.reply({ sig: id, data: ['backend.health', health] });
      });
      return result;
    }
    if (this.held) this.held.frames.push({ ...frame, id });
    else this.answer({ ...frame, id });
    return result;
  }

  private answer(frame: RequestFrame): void {
    const id = frame.id;
    const args = frame.args ?? [];
    const key = frame.op === 'velk' ? `velk:${args[0] as string}` : frame.op;
    const handler = this.handlers[key];
    const answer = handler ? handler(frame.op === 'velk' ? ((args[1] as unknown[]) ?? []) : args)
      : { err: { code: 300, msg: `No method found: ${key}` } };
    if (answer === 'never') return;
    queueMicrotask(() => {
      if ('err' in answer) this.reply({ err: id, data: answer.err });
      else this.reply({ ack: id, data: answer.data });
    });
  }

  signal(name: string, value?: unknown): void {
    if (this.signalsId !== null) this.reply({ sig: this.signalsId, data: value === undefined ? [name] : [name, value] });
  }
}
