// What every store action resolves to: success with an optional value, or
// a failure with the text to show and the error value behind it.
import type { ErrorValue } from '../rpc/rpcService';

export type Outcome<T = undefined> =
  | { ok: true; value: T }
  | { ok: false; error: string; details?: unknown };

export function ok(): Outcome<undefined>;
export function ok<T>(value: T): Outcome<T>;
export function ok<T>(value?: T): Outcome<T | undefined> {
  return { ok: true, value };
}

export function fail(error: string, details?: unknown): { ok: false; error: string; details?: unknown } {
  return details === undefined ? { ok: false, error } : { ok: false, error, details };
}

/** The reply's message, else the fallback text. */
export function errorText(err: unknown, fallback: string): string {
  const msg = (err as Partial<ErrorValue> | null)?.msg;
  return typeof msg === 'string' && msg !== '' ? msg : fallback;
}

/** A failure from an error value of a reply. */
export function failFrom(err: unknown, fallback: string) {
  return fail(errorText(err, fallback), err);
}

/**
 * The refusal in a call's answer, or null: an error value, or a plain false
 * where the operation answers true or a value on success.
 */
export function refusal(err: unknown, data: unknown, fallback: string) {
  if (err) return failFrom(err, fallback);
  if (data === false) return fail(fallback, data);
  return null;
}
