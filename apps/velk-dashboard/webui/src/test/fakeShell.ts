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
