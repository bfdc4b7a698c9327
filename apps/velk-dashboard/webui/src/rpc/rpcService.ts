// The page's one link to the backend: a channel opened with rpc_init for the
// replies, every request frame sent as raw CBOR bytes with rpc_send.
import { waitForShell, type ShellIpc } from '../ipc/shell';
import { decodeFrame, encodeFrame } from './cbor';
import { Client, type Frame, type ReplyCallback } from './frameClient';
import { unwrapIdentifiers, wrapIdentifiers } from './identifier';

export interface ErrorValue {
  code: number;
  msg: string;
}

/** [null, data] on success, [err, err] (request) or [err] (velk) on failure. */
export type ResultPair = [ErrorValue | null, unknown?];

export const NOT_CONNECTED: ErrorValue = { code: 7, msg: "We're not connected yet." };
/** Page-side codes for failures that never reached the backend. */
export const SEND_FAILED_CODE = -1;
export const TIMED_OUT_CODE = -2;

/** Longer than the backend's own 15 s wait for the core, so it answers first. */
export const REQUEST_TIMEOUT_MS = 30_000;

function storageFlag(key: string): boolean {
  try {
    return Boolean(localStorage.getItem(key));
  } catch {
    return false;
  }
}

function toBytes(message: unknown): Uint8Array {
  if (message instanceof Uint8Array) return message;
  if (message instanceof ArrayBuffer) return new Uint8Array(message);
  if (ArrayBuffer.isView(message)) return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
  if (Array.isArray(message)) return Uint8Array.from(message as number[]);
  throw new Error('channel message is not bytes');
}

export interface RpcServiceOptions {
  /** Where the shell comes from; the page waits for the real one. */
  shell?: () => Promise<ShellIpc>;
  requestTimeoutMs?: number;
}

export class RpcService {
  client: Client | null = null;
  connecting = false;
  destroyed = false;
  linked = false;
  private readonly shellSource: () => Promise<ShellIpc>;
  private readonly timeoutMs: number;

  constructor(options: RpcServiceOptions = {}) {
    this.shellSource = options.shell ?? (() => waitForShell());
    this.timeoutMs = options.requestTimeoutMs ?? REQUEST_TIMEOUT_MS;
  }

  async connect(): Promise<void> {
    if (this.destroyed) throw new Error('RpcService has been destroyed');
    if (this.connecting) throw new Error('Connection already in progress');
    this.connecting = true;
    const shell = await this.shellSource();
    const client = new Client((frame) => this.send(shell, client, frame));
    this.client = client;
    const channel = shell.openChannel((message) => {
      try {
        const frame = decodeFrame(toBytes(message)) as Frame;
        if (storageFlag('rpc')) console.log('< rpc frame:', frame);
        client.messageReceived(frame);
      } catch (e) {
        console.error('rpc frame decode error:', e);
      }
    });
    await shell.invoke('rpc_init', { channel: channel.reference });
    this.linked = true;
    this.connecting = false;
  }

  // A failed rpc_send answers the request at once with an error, so nothing
  // waits for a reply to a frame that never left the page.
  private send(shell: ShellIpc, client: Client, frame: Frame): void {
    if (storageFlag('rpc')) console.log('> rpc frame:', frame);
    let bytes: Uint8Array;
    try {
      bytes = encodeFrame(frame);
    } catch (e) {
      this.failFrame(client, frame, `encode cbor: ${String(e)}`);
      return;
    }
    shell.invoke('rpc_send', bytes).catch((e: unknown) => {
      this.failFrame(client, frame, `rpc_send: ${e instanceof Error ? e.message : String(e)}`);
    });
  }

  private failFrame(client: Client, frame: Frame, msg: string): void {
    if (typeof frame.id === 'number') {
      client.messageReceived({ err: frame.id, data: { code: SEND_FAILED_CODE, msg } });
    }
  }

  /** One backend operation; resolves to a result pair, never rejects. */
  request(op: string, args: unknown[]): Promise<ResultPair> {
    const client = this.client;
    if (!this.linked || !client) return Promise.resolve([NOT_CONNECTED]);
    return new Promise<ResultPair>((resolve) => {
      let settled = false;
      let timer: ReturnType<typeof setTimeout> | undefined;
      const settle = (pair: ResultPair) => {
        if (settled) return;
        settled = true;
        if (timer !== undefined) clearTimeout(timer);
        resolve(pair);
      };
      const id = client.request(op, unwrapIdentifiers(args), (error, data) => {
        if (error) {
          settle([error as ErrorValue, error]);
          return;
        }
        if (storageFlag('debug')) console.log(op, '> ', data);
        settle([null, wrapIdentifiers(data)]);
      });
      // The callback may already have run (a synchronous send failure).
      if (!settled && id !== null && client.pending(id)) {
        timer = setTimeout(() => {
          client.cancel(id);
          settle([{ code: TIMED_OUT_CODE, msg: `No answer from the backend for ${op}` }]);
        }, this.timeoutMs);
      }
    });
  }

  /** A request whose every reply goes to the callback (the signals stream). */
  requestCallback(op: string, args: unknown[], callback: ReplyCallback): number {
    if (!this.client) return 0;
    return this.client.request(op, unwrapIdentifiers(args), callback) ?? 0;
  }

  /** A core operation through the backend's pass-through. */
  async velk(op: string, args: unknown[] = []): Promise<ResultPair> {
    const [err, data] = await this.request('velk', [op, args]);
    if (err) {
      console.error('Error:', err);
      return [err];
    }
    return [null, data];
  }

  destroy(): void {
    this.destroyed = true;
    this.connecting = false;
    this.client?.destroy();
  }
}
