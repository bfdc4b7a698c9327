// The codec's defaults are the wire rules: shortest integers and floats, map
// keys in insertion order, byte arrays as byte strings; text-keyed maps
// decode to plain objects and byte strings to Uint8Array.
import { decode, encode } from 'cbor2';

export function encodeFrame(value: unknown): Uint8Array {
  return encode(value);
}

export function decodeFrame(bytes: Uint8Array): unknown {
  return decode(bytes);
}
