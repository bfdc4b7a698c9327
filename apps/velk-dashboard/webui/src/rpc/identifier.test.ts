import { describe, expect, it } from 'vitest';
import { bytesEqual, Identifier, toHex, unwrapIdentifiers, wrapIdentifiers } from './identifier';

describe('identifier values', () => {
  it.each([
    [undefined, undefined],
    ['ABC', 'ABC'],
    [Uint8Array.from([0, 15, 255]), '000fff'],
    [[1, 2], '0102'],
    [new Identifier(Uint8Array.from([171])), 'ab'],
  ])('toHex(%j) = %j', (value, expected) => {
    expect(toHex(value as never)).toBe(expected);
  });

  it.each([
    ['', []],
    ['abc', [0xab, 0x0c]],
    ['zz', [0]],
  ])('fromHex(%j) gives bytes %j', (text, bytes) => {
    expect(Array.from(Identifier.fromHex(text).bytes)).toEqual(bytes);
  });

  it('compares, shortens and serialises as hex', () => {
    const a = new Identifier(new Uint8Array(32).fill(0xab));
    expect(a.equals(null)).toBe(false);
    expect(a.equals(new Uint8Array(32).fill(0xab))).toBe(true);
    expect(a.equals(a.toString() as never)).toBe(false);
    expect(a.equals(new Uint8Array(31).fill(0xab))).toBe(false);
    expect(a.short()).toBe('abababab');
    expect(a.short(4)).toBe('abab');
    expect(JSON.stringify({ a })).toBe(`{"a":"${'ab'.repeat(32)}"}`);
    expect(Identifier.from(a)).toBe(a);
    expect(bytesEqual(a, new Identifier(new Uint8Array(32).fill(0xab)))).toBe(true);
    expect(bytesEqual(a, new Uint8Array(32))).toBe(false);
  });

  it('wraps every 32-byte byte string of a result, at any depth', () => {
    const out = wrapIdentifiers({
      uid: new Uint8Array(32),
      list: [{ signerId: new Uint8Array(32).fill(1) }],
      blob: new Uint8Array(33),
      hex: 'ab'.repeat(32),
    }) as Record<string, unknown>;
    expect(out.uid).toBeInstanceOf(Identifier);
    expect((out.list as { signerId: unknown }[])[0].signerId).toBeInstanceOf(Identifier);
    expect(out.blob).toBeInstanceOf(Uint8Array);
    expect(out.hex).toBe('ab'.repeat(32));
  });

  it('unwraps identifiers to bytes and drops undefined members of maps', () => {
    const uid = new Identifier(new Uint8Array(32).fill(2));
    expect(unwrapIdentifiers([{ a: undefined, b: null }])).toEqual([{ b: null }]);
    const [bytes, text] = unwrapIdentifiers([uid, 'ab']) as [Uint8Array, string];
    expect(bytes).toBe(uid.bytes);
    expect(text).toBe('ab');
  });
});
