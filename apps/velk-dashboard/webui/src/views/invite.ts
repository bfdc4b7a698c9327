// Invite texts: "VELK1:" and the base64url form of a small CBOR map naming an
// identity, what the other side is asked to do, and a certificate to dial it.
import { decode, encode } from 'cbor2';
import { toHex, unwrapIdentifiers, type Identifier } from '../rpc/identifier';
import type { BackendLink } from '../store/types';

export type InviteKind = 'contact' | 'join';

export interface ParsedInvite {
  kind: InviteKind;
  name: string;
  uid: Uint8Array;
  cert: Uint8Array;
  code?: string;
}

const PREFIX = 'VELK1:';

export function toBase64Url(bytes: Uint8Array): string {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}

export function fromBase64Url(text: string): Uint8Array | null {
  const b64 = text.replaceAll('-', '+').replaceAll('_', '/');
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(b64)) return null;
  try {
    const raw = atob(b64);
    return Uint8Array.from(raw, (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

export function encodeInvite(fields: { kind: InviteKind; name: string; uid: Uint8Array; cert: Uint8Array; code?: string }): string {
  const map: Record<string, unknown> = { v: 1, kind: fields.kind, name: fields.name, uid: fields.uid, cert: fields.cert };
  if (fields.code) map.code = fields.code;
  return PREFIX + toBase64Url(encode(map));
}

function decodeOne(bytes: Uint8Array): unknown {
  // cbor2 refuses bytes left over after the item and input that ends inside it.
  return decode(bytes);
}

const isBytes = (v: unknown): v is Uint8Array => v instanceof Uint8Array;
const isMap = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && !isBytes(v) && !(v instanceof Map);

export function parseInvite(text: string): ParsedInvite | null {
  const joined = text.replace(/\s+/gu, '');
  if (!joined.startsWith(PREFIX)) return null;
  const bytes = fromBase64Url(joined.slice(PREFIX.length));
  if (!bytes) return null;
  let item: unknown;
  try {
    item = decodeOne(bytes);
  } catch {
    return null;
  }
  if (!isMap(item)) return null;
  const { v, kind, uid, cert, name, code } = item;
  if (v !== 1 || (kind !== 'join' && kind !== 'contact')) return null;
  if (!isBytes(uid) || uid.length !== 32 || !isBytes(cert) || cert.length < 1) return null;
  const parsed: ParsedInvite = { kind, name: typeof name === 'string' ? name : '(unknown)', uid, cert };
  if (typeof code === 'string') parsed.code = code;
  return parsed;
}

export function inviteTransports(invite: { cert: Uint8Array }): string[] {
  try {
    const outer = decodeOne(invite.cert);
    const data = isMap(outer) ? outer.data : undefined;
    if (!isBytes(data)) return [];
    const record = decodeOne(data);
    const hosts = isMap(record) && Array.isArray(record.hosts) ? record.hosts : [];
    const out: string[] = [];
    for (const host of hosts) {
      const transports = isMap(host) ? host.transports : undefined;
      if (Array.isArray(transports)) for (const t of transports) if (typeof t === 'string') out.push(t);
    }
    return out;
  } catch {
    return [];
  }
}

/** What building an own identity's invite gave: its text, or that none of its hosts has an address. */
export type InviteBuild = { text: string } | { noAddress: true };

/** The invite of an own identity; null when the identity could not be exported. */
export async function buildInvite(rpc: BackendLink, uid: Identifier, kind: InviteKind, code?: string): Promise<InviteBuild | null> {
  const [err, exported] = await rpc.velk('identity.export', [uid]);
  if (err || !exported) return null;
  const [hostErr, host] = await rpc.velk('host.get', []);
  const hid = !hostErr && isMap(host) && host.hid ? toHex(host.hid as Identifier) : null;
  const plain = unwrapIdentifiers(exported) as Record<string, unknown>;
  const hosts = (Array.isArray(plain.hosts) ? plain.hosts : []) as Record<string, unknown>[];
  const dialable = hosts.filter((h) => Array.isArray(h.transports) && h.transports.length > 0);
  const idOf = (h: Record<string, unknown>) => {
    const id = h.host_id ?? h.hostId;
    return isBytes(id) ? toHex(id) : null;
  };
  let chosen = hid ? dialable.filter((h) => idOf(h) === hid) : [];
  if (chosen.length === 0) chosen = dialable.slice(0, 1);
  if (chosen.length === 0) return { noAddress: true };
  const record = { uid: plain.uid, name: plain.name, signers: plain.signers, hosts: chosen };
  const cert = encode({ data: encode(record) });
  return { text: encodeInvite({ kind, name: String(plain.name ?? ''), uid: plain.uid as Uint8Array, cert, code }) };
}
