// The page's half of the RPC frame protocol: numbers requests, writes each
// frame through the owner's write function and routes reply frames to the
// callback of the request whose id they carry. Knows nothing of bytes.

export type Frame = Record<string, unknown>;

/** (error, data, final): error is the err frame's data, else null. */
export type ReplyCallback = (error: unknown, data: unknown, final: boolean) => unknown;

export type WriteFrame = (frame: Frame) => void;

export class Client {
  private write: WriteFrame | null;
  private requests = new Map<number, ReplyCallback>();
  private id = 0;

  constructor(write: WriteFrame) {
    this.write = write;
  }

  /** Writes {op, args?, id?}; returns the id, or null without a callback. */
  request(op: string, args: unknown, callback?: ReplyCallback): number | null {
    this.id += 1; // also without a callback, so ids are never reused
    const frame: Frame = { op };
    if (Array.isArray(args)) frame.args = args;
    if (callback) {
      frame.id = this.id;
      this.requests.set(this.id, callback);
    }
    this.write?.(frame);
    return callback ? this.id : null;
  }

  /** Routes one decoded reply frame; unknown ids are dropped. */
  messageReceived(frame: Frame): unknown {
    const final = Boolean(frame.ack || frame.err || frame.fin);
    const id = (frame.ack || frame.err || frame.sig || frame.fin) as number | undefined;
    if (!id) return undefined;
    const callback = this.requests.get(id);
    if (!callback) return undefined;
    if (final) this.requests.delete(id);
    if (frame.fin) return callback(null, null, true);
    const error = frame.err ? frame.data : null;
    return callback(error, frame.data ?? null, final);
  }

  /** Whether a request still waits for its final reply. */
  pending(id: number): boolean {
    return this.requests.has(id);
  }

  /**
   * Gives up on a request: its callback is dropped and the backend is told
   * with an {end: id} frame, so a stream stops and a late reply is ignored.
   */
  cancel(id: number): void {
    if (!this.requests.delete(id)) return;
    this.write?.({ end: id });
  }

  destroy(): void {
    this.requests.clear();
    this.write = null;
  }
}
