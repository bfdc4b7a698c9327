// A stand-in dashboard backend for the browser tests until the real one is
// on main: answers the operations the onboarding needs, over the test
// host's stdio protocol (see host.mjs). Identities live in memory, so a
// reload of the page finds what it created.
import { randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';
import { decode, encode } from 'cbor2';

// Holds back the first page's ready report, so the connecting screen can be
// seen; later pages (a reload) get it at once.
let healthDelayMs = Number(process.env.FAKE_HEALTH_DELAY_MS ?? 0);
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
const core = {
  'identity.list': () => identities,
  'nearby.list': () => [],
  'host.get': () => ({ hid: hostId, port: 0 }),
  'connection.list': () => [],
  'admin.requests': () => [],
  'app.pending': () => [],
  'app.list': () => [],
};

const backend = {
  'request.list': () => [],
  'introduction.requests': () => [],
  'identity.create': ([name]) => {
    if (typeof name !== 'string' || name === '') throw { code: 400, msg: 'missing arg 0 (name)' };
    const uid = new Uint8Array(randomBytes(32));
    const signerId = new Uint8Array(randomBytes(32));
    identities.unshift({ uid, name, privkey: true, signers: [{ signerId, fingerprint: fingerprint(signerId) }] });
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
    setTimeout(() => frame({ sig: id, data: ['backend.health', {
      status: 'ready', message: 'Ready', db: 'ready', velk: 'ready', store: 'ready', webserver: 'ready',
    }] }), healthDelayMs);
    healthDelayMs = 0;
    return;
  }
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
