// A stand-in dashboard backend for the browser tests until the real one is
// on main: answers the operations the onboarding needs, over the test
// host's stdio protocol (see host.mjs). Identities live in memory, so a
// reload of the page finds what it created.
import { randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';
import { decode, encode } from 'cbor2';

const identities = [];
let channel = null;

const out = (m) => process.stdout.write(`${JSON.stringify(m)}\n`);
const frame = (f) => out({ t: 'channel', channel, bytes: Buffer.from(encode(f)).toString('base64') });
const NO_METHOD = (op) => ({ code: 300, msg: `No method found: ${op}` });

function fingerprint(bytes) {
  const a = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const s = Array.from(bytes.subarray(0, 8), (b) => a[b & 31]).join('');
  return `${s.slice(0, 4)}-${s.slice(4)}`;
}

const hostId = new Uint8Array(randomBytes(32));

// Core operations through the pass-through `velk` [op, args].
const hex = (b) => Buffer.from(b).toString('hex');
const find = (uid) => identities.find((i) => hex(i.uid) === hex(uid));
const TRANSPORT = 'tcp://127.0.0.1:4000';
const relays = [{ host: '127.0.0.1:4000', connected: true, state: 'connected' }];
const peer = { uid: new Uint8Array(randomBytes(32)), hid: new Uint8Array(randomBytes(32)) };

// Core operations through the pass-through `velk` [op, args].
const core = {
  'identity.list': () => identities,
  'identity.contact.list': () => [],
  'identity.export': ([uid]) => {
    const i = find(uid);
    if (!i) throw { code: 500, msg: 'velk identity.export: not found' };
    return { uid: i.uid, name: i.name, signers: i.signers.map((s) => ({ signerId: s.signerId, pubkey: s.signerId })),
      hosts: [{ host_id: hostId, name: 'desk', transports: [TRANSPORT] }] };
  },
  'identity.contact.request.send': () => true,
  'identity.get': ([uid]) => ({ name: find(uid)?.name ?? 'Bob', hosts: [{ hostId: peer.hid, name: 'bob-laptop' }] }),
  'nearby.list': () => [],
  'host.get': () => ({ hid: hostId, name: 'desk', port: 0 }),
  'connection.list': () => (identities.length === 0 ? [] : [{
    cid: 3, luid: identities[0].uid, ruid: peer.uid, rhid: peer.hid, outgoing: true, transport: 'tcp', relay: true,
    remoteAddress: '127.0.0.1:4000', age: 75, bytesIn: 2048, bytesOut: 512, idleInput: 2, ageSinceLastPing: 5,
    transportState: 'connected', protocolState: 'ready', outBufferPending: 0, eagain: false, sendNull: false,
  }]),
  'relay.list': () => identities.flatMap((i) => relays.map((r) => ({ ...r, uid: i.uid }))),
  'relay.add': ([host]) => {
    if (relays.some((r) => r.host === host)) return false;
    relays.push({ host, connected: false, state: 'connecting' });
    return true;
  },
  'relay.remove': ([host]) => {
    const at = relays.findIndex((r) => r.host === host);
    if (at >= 0) relays.splice(at, 1);
    return at >= 0;
  },
  'ice.list': () => [],
  'utp.list': () => [],
  'admin.requests': () => [],
  'app.pending': () => [],
  'app.list': () => [],
};

function inspection(uid) {
  const i = find(uid);
  if (!i) throw { code: 404, msg: 'debug.document.inspect: not found' };
  const created = i.createdAt;
  const edits = i.edits.map((e, n) => ({ uid: i.uid, time: created + 1000 * (n + 1), update: { $set: { name: e } }, hash: new Uint8Array(randomBytes(32)) }));
  return {
    hash: i.uid, type: 'identity', owner: i.uid, created, updated: created + 1000 * edits.length,
    share: { self: true }, rendered: { name: i.name, hosts: [] }, raw: { name: i.name, _type: 'identity' },
    versions: { original: { name: i.edits.length ? i.firstName : i.name, _type: 'identity' }, edits, states: edits.map((_, n) => ({ name: i.edits[n] })), editCount: edits.length },
    signatures: i.signers.map((s) => ({ uid: i.uid, algo: 'ed25519', sign: new Uint8Array(randomBytes(64)), signerId: s.signerId })),
  };
}

const backend = {
  'request.list': () => [],
  'introduction.requests': () => [],
  'identity.list': () => identities.map((i) => ({ hash: i.uid, name: i.name, signerIds: i.signers.map((s) => s.signerId),
    hosts: [{ hostId, name: 'desk' }], createdAt: i.createdAt })),
  'identity.get': ([uid]) => {
    const i = find(uid);
    if (!i) throw { code: 404, msg: 'identity.get: not found' };
    return { hash: hex(i.uid), name: i.name, signers: i.signers.map((s) => ({ signerId: hex(s.signerId), name: 'desk' })),
      hosts: [{ hostId: hex(hostId), name: 'desk', transports: [TRANSPORT] }] };
  },
  'document.edit': ([uid, , update]) => {
    const i = find(uid);
    const name = update?.$set?.name;
    if (!i || typeof name !== 'string') throw { code: 400, msg: 'document.edit: nothing to change' };
    i.edits.push(name);
    i.name = name;
    setTimeout(() => { signal(['document.changed', { hash: i.uid }]); signal(['identity']); }, 0);
    return true;
  },
  'debug.document.inspect': ([hash]) => inspection(hash),
  'debug.document.edits': () => ({ edits: [], states: [] }),
  'debug.document.verify': ([hash]) => ({ signatures: (find(hash)?.signers ?? []).map(() => ({ valid: true })) }),
  'directory.status': () => ({ connected: false }),
  'directory.find': () => [],
  'dht.status': () => ({ state: 'ready', goodNodes: 12, dubiousNodes: 2, cachedNodes: 40 }),
  // As the core answers: its expires counts on its uptime clock.
  'joinWindow.open': () => ({ code: '482913', expires: 4200, ttl: 600 }),
  'joinWindow.close': () => true,
  'identity.create': ([name]) => {
    if (typeof name !== 'string' || name === '') throw { code: 400, msg: 'missing arg 0 (name)' };
    const uid = new Uint8Array(randomBytes(32));
    const signerId = new Uint8Array(randomBytes(32));
    identities.unshift({ uid, name, firstName: name, edits: [], createdAt: Date.now(), privkey: true, signers: [{ signerId, fingerprint: fingerprint(signerId) }] });
    setTimeout(() => signal(['identity']), 0);
    return { hash: uid, uid };
  },
};

let signalsId = null;
function signal(item) {
  if (signalsId !== null) frame({ sig: signalsId, data: item });
}

function handle(f) {
  const { op, args = [], id } = f;
  if (op === 'signals') {
    signalsId = id;
    frame({ sig: id, data: ['ok'] });
    frame({ sig: id, data: ['backend.health', {
      status: 'ready', message: 'Ready', db: 'ready', velk: 'ready', store: 'ready', webserver: 'ready',
    }] });
    return;
  }
  // The directory is out of reach (see directory.status): like the real
  // backend, hold a publication until long after the page has given up.
  if (op === 'directory.publish') return;
  try {
    let data;
    if (op === 'velk') {
      const fn = core[args[0]];
      if (!fn) throw { code: 500, msg: `velk ${args[0]}: rpc error 8: Command not found or permission denied.` };
      data = fn(args[1] ?? []);
    } else {
      const fn = backend[op];
      if (!fn) throw NO_METHOD(op);
      data = fn(args);
    }
    frame({ ack: id, data });
  } catch (e) {
    frame({ err: id, data: e && typeof e === 'object' && 'code' in e ? e : { code: 500, msg: String(e) } });
  }
}

createInterface({ input: process.stdin }).on('line', (line) => {
  const m = JSON.parse(line);
  const reply = (ok, value) => out(ok ? { t: 'reply', id: m.id, ok, value } : { t: 'reply', id: m.id, ok, error: value });
  switch (m.cmd) {
    case 'rpc_init':
      channel = m.args?.channel ?? null;
      signalsId = null;
      reply(true, null);
      break;
    case 'rpc_send': {
      reply(true, null);
      let f;
      try {
        f = decode(Buffer.from(m.bytes ?? '', 'base64'));
      } catch (e) {
        process.stderr.write(`decode cbor: ${e}\n`);
        break;
      }
      handle(f);
      break;
    }
    case 'webui_log': {
      const { level = 'log', msg = '', args } = m.args ?? {};
      const rest = Array.isArray(args) && args.length > 0
        ? ` ${args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join(' ')}` : '';
      process.stderr.write(`[webui:${level}] ${msg}${rest}\n`);
      reply(true, null);
      break;
    }
    default:
      reply(false, `unknown command ${m.cmd}`);
  }
});
