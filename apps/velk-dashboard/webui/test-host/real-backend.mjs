// The test host with the real dashboard backend, once its services are up.
//
// The backend gives its embedded core 5 s to open the in-process slot. On a
// machine loaded by a parallel test run that limit is sometimes missed and
// the backend ends with "[fatal] Velk failed to start: kernel inproc fd …".
// Only that start is tried again (at most `attempts` times), so the browser
// tests are about the page rather than the machine's load; any other end of
// the backend fails the test.
import { startHost } from './host.mjs';

const READY = 'velk-app-base: services initialised';
const SLOT_MISSED = '[fatal] Velk failed to start: kernel inproc fd';

/** {host, log}: `log()` is the backend's standard error and the core's own lines. */
export async function startRealBackendHost(options, { attempts = 3, timeoutMs = 180_000 } = {}) {
  for (let attempt = 1; ; attempt += 1) {
    const lines = [];
    const host = await startHost({ ...options, log: (text) => lines.push(text) });
    const log = () => lines.join('');
    const end = Date.now() + timeoutMs;
    while (!log().includes(READY) && !log().includes('[fatal]') && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 100));
    }
    if (log().includes(READY)) return { host, log };
    await host.close();
    if (!log().includes(SLOT_MISSED) || attempt >= attempts) {
      throw new Error(`the backend did not start (attempt ${attempt}):\n${log()}`);
    }
    console.log(`the backend's core missed its start-up limit under load (attempt ${attempt}); starting it again`);
  }
}
