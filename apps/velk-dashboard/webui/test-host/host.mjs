// The browser test host: serves dist/ on loopback with the shell shim, and
// carries the page's IPC commands over a WebSocket to a backend process.
//
// The backend process is the seam. It is started from a command line and
// speaks one JSON object per line on its standard input and output:
//   host -> backend  {"t":"invoke","id":N,"cmd":"rpc_init","args":{"channel":"__CHANNEL__:n"}}
//                    {"t":"invoke","id":N,"cmd":"rpc_send","bytes":"<base64 CBOR frame>"}
//                    {"t":"invoke","id":N,"cmd":"webui_log","args":{"level":..,"msg":..,"args":[..]}}
//   backend -> host  {"t":"reply","id":N,"ok":true,"value":null}
//                    {"t":"reply","id":N,"ok":false,"error":"text"}
//                    {"t":"channel","channel":"__CHANNEL__:n","bytes":"<base64 CBOR frame>"}
// Its standard error is the backend's log. fake-backend.mjs speaks this
// today; the real dashboard backend takes its place through the same lines.
//
// `call(op, args)` lets a test reach the backend beside the page, on the
// page's channel: its frames carry ids far above the page's own, and their
// replies are taken out of the channel before they reach the page.
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import { decode, encode } from 'cbor2';

const here = fileURLToPath(new URL('.', import.meta.url));

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
  '.woff2': 'font/woff2', '.woff': 'font/woff', '.png': 'image/png', '.svg': 'image/svg+xml',
};

/** Window commands the shell answers itself; the test host plays them. */
const WINDOW_ANSWERS = { 'plugin:window|is_maximized': false };

/** Ids of the test's own frames: the page counts up from 1. */
const SIDE_CALL_FIRST_ID = 1_000_000_000;

/** The side call a channel frame answers, if any. */
function sideReply(bytes, calls) {
  let frame;
  try {
    frame = decode(Buffer.from(bytes, 'base64'));
  } catch {
    return null;
  }
  const id = frame?.ack ?? frame?.err ?? frame?.fin ?? frame?.sig;
  const call = typeof id === 'number' ? calls.get(id) : undefined;
  if (!call) return null;
  if (frame.ack || frame.err || frame.fin) calls.delete(id);
  return () => call({ error: frame.err ? frame.data ?? true : null, data: frame.data ?? null });
}

// `holdFirstPageMs`: channel frames to the first page that links are held
// that long after its rpc_init, or until `releaseFirstPage()` if that comes
// first, so its connecting screen can be seen whatever the backend's speed;
// later pages (a reload) get them at once.
export async function startHost({ dist, backend, log = () => undefined, holdFirstPageMs = 0 }) {
  const shim = await readFile(join(here, 'shell-shim.js'), 'utf8');
  const child = spawn(backend[0], backend.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
  const stderr = [];
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr.push(chunk); log(chunk); });

  let nextId = 1;
  const waiting = new Map(); // host id -> { socket, pageId }
  let channelSocket = null; // the page that made the latest rpc_init
  let holding = null; // { socket, frames } of the first page while held
  let heldOnce = false;
  const release = () => {
    if (!holding) return;
    const { socket: page, frames, timer } = holding;
    clearTimeout(timer);
    holding = null;
    for (const frame of frames) page.send(frame);
  };
  const sideCalls = new Map(); // frame id -> settle
  let nextSideId = SIDE_CALL_FIRST_ID;

  createInterface({ input: child.stdout }).on('line', (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      log(`backend wrote a line that is not JSON: ${line}\n`);
      return;
    }
    if (m.t === 'reply') {
      const w = waiting.get(m.id);
      waiting.delete(m.id);
      w?.socket.send(JSON.stringify({ ...m, id: w.pageId }));
    } else if (m.t === 'channel') {
      const settle = sideCalls.size > 0 ? sideReply(m.bytes, sideCalls) : null;
      if (settle) settle();
      else if (holding && holding.socket === channelSocket) holding.frames.push(JSON.stringify(m));
      else channelSocket?.send(JSON.stringify(m));
    }
  });

  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://host').pathname);
    if (path === '/__velk_test_shell.js') {
      res.writeHead(200, { 'content-type': TYPES['.js'] });
      res.end(shim);
      return;
    }
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(normalize(dist))) {
      res.writeHead(403).end();
      return;
    }
    try {
      let body = await readFile(file);
      if (file.endsWith('index.html')) {
        body = body.toString('utf8').replace('<head>', '<head><script src="/__velk_test_shell.js"></script>');
      }
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });

  const wss = new WebSocketServer({ server, path: '/__velk_ipc' });
  wss.on('connection', (socket) => {
    socket.on('message', (data) => {
      const m = JSON.parse(String(data));
      if (m.t !== 'invoke') return;
      if (m.cmd.startsWith('plugin:')) {
        socket.send(JSON.stringify({ t: 'reply', id: m.id, ok: true, value: WINDOW_ANSWERS[m.cmd] ?? null }));
        return;
      }
      if (m.cmd === 'rpc_init') {
        channelSocket = socket;
        if (holdFirstPageMs > 0 && !heldOnce) {
          heldOnce = true;
          holding = { socket, frames: [], timer: setTimeout(release, holdFirstPageMs) };
        }
      }
      const id = nextId++;
      waiting.set(id, { socket, pageId: m.id });
      child.stdin.write(`${JSON.stringify({ ...m, id })}\n`);
    });
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    // The backend's process, for a test that holds it still (SIGSTOP) a while.
    pid: child.pid,
    backendLog: () => stderr.join(''),
    releaseFirstPage: release,
    /** One request beside the page, once a page has linked: {error, data}. */
    call(op, args) {
      const id = nextSideId++;
      const bytes = Buffer.from(encode({ op, args, id })).toString('base64');
      return new Promise((resolve) => {
        sideCalls.set(id, resolve);
        child.stdin.write(`${JSON.stringify({ t: 'invoke', id: nextId++, cmd: 'rpc_send', bytes })}\n`);
      });
    },
    async close() {
      if (holding) clearTimeout(holding.timer);
      for (const client of wss.clients) client.terminate();
      wss.close();
      await new Promise((resolve) => server.close(resolve));
      child.kill('SIGTERM');
    },
  };
}
