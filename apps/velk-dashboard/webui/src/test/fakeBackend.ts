// A backend link that answers from a script: data, an error, never, or a
// reply the test releases itself, so races run in a chosen order.
import { Identifier } from '../rpc/identifier';
import type { ReplyCallback } from '../rpc/frameClient';
import type { ErrorValue, ResultPair } from '../rpc/rpcService';
import { createAppStore, type AppStore } from '../store/appStore';
import type { BackendLink } from '../store/types';

export class Deferred {
  private release!: (pair: ResultPair) => void;
  readonly promise = new Promise<ResultPair>((r) => { this.release = r; });
  resolveData(data: unknown) { this.release([null, data]); }
  resolveError(err: ErrorValue) { this.release([err, err]); }
}

export type Answer = { data: unknown } | { err: ErrorValue } | 'never' | Deferred;

export interface Call {
  kind: 'request' | 'velk';
  op: string;
  args: unknown[];
}

export class FakeLink implements BackendLink {
  calls: Call[] = [];
  private answers = new Map<string, Answer[]>();
  private signals: ReplyCallback | null = null;
  connectError: Error | null = null;

  /** Queues answers for `op` (core ops as "velk:op"); the last one repeats. */
  answer(key: string, ...answers: Answer[]): this {
    this.answers.set(key, answers);
    return this;
  }

  async connect(): Promise<void> {
    if (this.connectError) throw this.connectError;
  }

  private next(key: string): Promise<ResultPair> {
    const queue = this.answers.get(key);
    const a: Answer = queue && queue.length > 0
      ? (queue.length > 1 ? queue.shift()! : queue[0])
      : { err: { code: 300, msg: `No method found: ${key}` } };
    if (a === 'never') return new Promise(() => undefined);
    if (a instanceof Deferred) return a.promise;
    if ('err' in a) return Promise.resolve([a.err, a.err]);
    return Promise.resolve([null, a.data]);
  }

  request(op: string, args: unknown[]): Promise<ResultPair> {
    this.calls.push({ kind: 'request', op, args });
    return this.next(op);
  }

  async velk(op: string, args: unknown[] = []): Promise<ResultPair> {
    this.calls.push({ kind: 'velk', op, args });
    const [err, data] = await this.next(`velk:${op}`);
    return err ? [err] : [null, data];
  }

  requestCallback(op: string, args: unknown[], callback: ReplyCallback): number {
    this.calls.push({ kind: 'request', op, args });
    if (op === 'signals') this.signals = callback;
    return 1;
  }

  /** Delivers one stream item on the signals subscription. */
  emit(name: string, value?: unknown): void {
    this.signals?.(null, value === undefined ? [name] : [name, value], false);
  }

  failSignals(err: ErrorValue): void {
    this.signals?.(err, err, true);
  }

  ops(): string[] {
    return this.calls.map((c) => (c.kind === 'velk' ? `velk:${c.op}` : c.op));
  }

  destroy(): void {}
}

export function id(n: number): Identifier {
  return new Identifier(new Uint8Array(32).fill(n));
}

export function hex(n: number): string {
  return id(n).toString();
}

/** A store whose link is `link`, already set as if connected. */
export function storeWith(link: FakeLink, now: () => number = () => 1000): AppStore {
  const store = createAppStore({ makeLink: () => link, now });
  store.setState({ rpc: link });
  return store;
}

export const flush = () => new Promise((r) => setTimeout(r, 0));

export const ERR: ErrorValue = { code: 500, msg: 'boom' };
