// 32-byte identifiers (uids, host ids, hashes) and the rules that turn them
// into and out of the byte strings that travel on the wire.

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

export type ByteList = Uint8Array | ArrayLike<number>;

export class Identifier {
  readonly bytes: Uint8Array;
  private _hex: string | null = null;

  constructor(bytes: ByteList) {
    this.bytes = bytes instanceof Uint8Array ? bytes : Uint8Array.from(Array.from(bytes));
  }

  toString(): string {
    if (this._hex === null) this._hex = bytesToHex(this.bytes);
    return this._hex;
  }

  toJSON(): string {
    return this.toString();
  }

  equals(other: Identifier | ByteList | null | undefined): boolean {
    if (other == null) return false;
    if (typeof other === 'string') return false;
    const b = other instanceof Identifier ? other.bytes : other;
    if (b.length !== this.bytes.length) return false;
    for (let i = 0; i < b.length; i++) if (b[i] !== this.bytes[i]) return false;
    return true;
  }

  short(length = 8): string {
    return this.toString().slice(0, length);
  }

  static fromHex(text: string): Identifier {
    const out: number[] = [];
    for (let i = 0; i < text.length; i += 2) {
      const n = parseInt(text.slice(i, i + 2), 16);
      out.push(Number.isNaN(n) ? 0 : n);
    }
    return new Identifier(Uint8Array.from(out));
  }

  static from(value: Identifier | ByteList): Identifier {
    return value instanceof Identifier ? value : new Identifier(value);
  }
}

function bytesToHex(bytes: ArrayLike<number>): string {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += HEX[bytes[i] & 0xff];
  return s;
}

/** Hex text of an identifier in any of its three forms; texts pass unchanged. */
export function toHex(value: Identifier | ByteList | string): string;
export function toHex(value: Identifier | ByteList | string | undefined): string | undefined;
export function toHex(value: Identifier | ByteList | string | undefined): string | undefined {
  if (value === undefined) return undefined;
  if (typeof value === 'string') return value;
  if (value instanceof Identifier) return value.toString();
  return bytesToHex(value);
}

/**
 * The first 16 hex digits of an app id and an ellipsis: what tells two apps
 * of the same name apart wherever the owner decides about one.
 */
export function shortAppId(value: Identifier | ByteList | string): string {
  return `${toHex(value).slice(0, 16)}…`;
}

/** Optional hex: null and undefined give null. */
export function hexOrNull(value: unknown): string | null {
  if (value == null) return null;
  if (typeof value === 'string' || value instanceof Identifier || value instanceof Uint8Array || Array.isArray(value)) {
    return toHex(value as Identifier | ByteList | string);
  }
  return null;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (value === null || typeof value !== 'object') return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

/** Every 32-byte byte string at any depth becomes an Identifier. */
export function wrapIdentifiers(value: unknown): unknown {
  if (value == null) return value;
  if (value instanceof Uint8Array) return value.length === 32 ? new Identifier(value) : value;
  if (Array.isArray(value)) return value.map(wrapIdentifiers);
  if (isPlainObject(value)) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[k] = wrapIdentifiers(v);
    return out;
  }
  return value;
}

/** Identifiers become bytes; undefined members of maps are left out. */
export function unwrapIdentifiers(value: unknown): unknown {
  if (value == null) return value;
  if (value instanceof Identifier) return value.bytes;
  if (value instanceof Uint8Array) return value;
  if (Array.isArray(value)) return value.map(unwrapIdentifiers);
  if (isPlainObject(value)) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) if (v !== undefined) out[k] = unwrapIdentifiers(v);
    return out;
  }
  return value;
}

/** Same bytes? Operands may be Identifiers or byte arrays. */
export function bytesEqual(a: Identifier | ByteList | null | undefined, b: Identifier | ByteList | null | undefined): boolean {
  if (a == null || b == null) return false;
  const x = a instanceof Identifier ? a.bytes : a;
  const y = b instanceof Identifier ? b.bytes : b;
  if (x.length !== y.length) return false;
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}
