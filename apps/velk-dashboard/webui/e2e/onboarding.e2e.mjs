// A new user in Debian's Chromium: "Connecting to backend...", the welcome
// screen, a name, the greeting, the layout with their identity card, and a
// reload that keeps them in. One screenshot per step in the artefacts folder.
//
// The backend: VELK_E2E_BACKEND (a JSON array: the command line of a process
// that speaks the test host's stdio protocol), else the fake backend.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost } from '../test-host/host.mjs';
import { startRealBackendHost } from '../test-host/real-backend.mjs';
import { openBrowser } from './browser.mjs';
import { webuiDist } from './dist.mjs';

const SKIP = 77;
const CHROMIUM = process.env.VELK_CHROMIUM ?? '/usr/bin/chromium';
const root = fileURLToPath(new URL('..', import.meta.url));
const dist = webuiDist;
const artefacts = process.env.VELK_E2E_ARTEFACTS ?? join(root, 'e2e-artefacts');
const backend = process.env.VELK_E2E_BACKEND
  ? JSON.parse(process.env.VELK_E2E_BACKEND)
  : [process.execPath, join(root, 'test-host', 'fake-backend.mjs')];

if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is not installed (scripts/install-deps installs Debian's chromium)`);
  process.exit(SKIP);
}
assert.ok(existsSync(join(dist, 'index.html')), `no web UI build in ${dist}`);

await mkdir(artefacts, { recursive: true });
// The first page's link is held until the connecting screen has been seen
// (the time is only a backstop).
const options = { dist, backend, holdFirstPageMs: 120_000 };
const { host, log: backendLog } = process.env.VELK_E2E_BACKEND
  ? await startRealBackendHost(options)
  : { host: await startHost(options), log: null };
const { context, page, profile, failures, shot } = await openBrowser({
  executablePath: CHROMIUM, host, artefacts, profilePrefix: 'velk-e2e-chromium-',
});

try {
  await page.goto(host.url);
  await page.getByText('Connecting to backend...').waitFor();
  await shot(page, 'connecting');
  host.releaseFirstPage();

  const input = page.getByTestId('identity-alias-input');
  await input.waitFor();
  await page.getByRole('heading', { name: 'Welcome' }).waitFor();
  await shot(page, 'welcome');

  await input.fill('Ann Example');
  await shot(page, 'name-typed');
  await page.getByTestId('identity-create').click();
  await page.getByRole('heading', { name: 'Hi Ann Example!' }).waitFor();
  await shot(page, 'greeting');

  await page.getByTestId('continue-to-app-button').click();
  await page.getByTestId('layout').waitFor();
  const card = page.locator('[data-testid^="identity-card-"]');
  await card.waitFor();
  assert.match(await card.innerText(), /Ann Example/);
  await shot(page, 'layout');

  const started = Date.now();
  await page.reload();
  await page.getByTestId('layout').waitFor();
  await card.waitFor();
  const toLayoutMs = Date.now() - started;
  assert.equal(await page.getByTestId('identity-alias-input').count(), 0);
  await shot(page, 'after-reload');
  console.log(`page load to layout after reload: ${toLayoutMs} ms`);
  await writeFile(join(artefacts, 'timings.txt'), `reload_to_layout_ms ${toLayoutMs}\n`);
} catch (e) {
  failures.push(String(e?.stack ?? e));
  const page = context.pages()[0];
  if (page) await shot(page, 'failure').catch(() => undefined);
} finally {
  await writeFile(join(artefacts, 'backend.log'), backendLog ? backendLog() : host.backendLog());
  await context.close();
  await host.close();
  await rm(profile, { recursive: true, force: true });
}

if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('onboarding end-to-end: passed');
