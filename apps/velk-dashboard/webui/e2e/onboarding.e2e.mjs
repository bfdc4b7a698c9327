// A new user in Debian's Chromium: "Connecting to backend...", the welcome
// screen, a code pasted where the name goes (refused in plain words before
// any call), a name, the greeting, the layout with their identity card, and
// a reload that keeps them in. With the real backend, whose offline core has
// no address another device could reach (no relay, no network address of
// its own) and whose directory is the built-in one on this computer: Add
// device says what is missing and what works instead, with no QR code; Add
// contact says no directory is set up; a name made long elsewhere keeps
// the card's menu in reach. One screenshot per step in the artefacts folder.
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
import { closeModals } from './person.mjs';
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

/** The steps of a device that no other device can reach, with the real backend. */
async function bareNetwork(page, card) {
  // Add device: what is missing, what works instead, and no code to scan.
  await page.getByTestId('card-add-device').click();
  const missing = page.getByTestId('invite-no-address');
  await missing.waitFor();
  assert.match(await missing.innerText(), /^No QR code to scan: this device has no address another device could reach\. It lists no network address of its own, and no relay is set up\.$/);
  const window = page.getByTestId('bundle-qr');
  assert.match(await window.innerText(), /pick Ann Example under Nearby and enter \d{6}/);
  assert.doesNotMatch(await window.innerText(), /scan this/);
  assert.equal(await page.getByTestId('invite-qr').count(), 0);
  assert.equal(await page.getByTestId('bundle-copy').count(), 0);
  await shot(page, 'add-device-no-address');
  await page.getByTestId('outside-endpoints-link').click();
  await page.getByTestId('outside-endpoints').getByText('VELK_DEFAULT_RELAY', { exact: true }).waitFor();
  await shot(page, 'how-to-set-up-a-relay');
  await closeModals(page);

  // Add contact: the built-in directory on this computer does not answer,
  // which is said as what it is, not as an error.
  await page.getByTestId('card-add-contact').click();
  await page.getByTestId('directory-not-set-up').waitFor();
  assert.equal(await page.getByText('Directory not reachable from this device.').count(), 0);
  await page.getByTestId('add-contact').getByTestId('invite-no-address').waitFor();
  await shot(page, 'add-contact-nothing-set-up');
  await closeModals(page);

  // A name made long on another device: cut short on the card, whose menu
  // stays beside it and opens.
  const uid = (await host.call('velk', ['identity.list', []])).data.find((i) => i.privkey).uid;
  const long = 'Ann Example of a very long name, '.repeat(9);
  const edited = await host.call('document.edit', [new Uint8Array(uid), { hash: new Uint8Array(uid) }, { $set: { name: long } }]);
  assert.equal(edited.error, null, JSON.stringify(edited.error));
  const name = card.getByTestId('identity-name');
  await page.waitForFunction(() => document.querySelector('[data-testid="identity-name"]')?.getAttribute('title')?.length > 200);
  const [shown, menu] = await Promise.all([name.boundingBox(), card.getByTestId('identity-menu').boundingBox()]);
  assert.ok(shown.x + shown.width <= menu.x, `the name (to ${shown.x + shown.width}) stops before the menu (at ${menu.x})`);
  assert.ok(menu.x + menu.width <= 1200, 'the menu is inside the window');
  await card.getByTestId('identity-menu').click();
  await page.getByRole('menuitem', { name: 'Rename' }).waitFor();
  await shot(page, 'long-name-card');
  await card.getByTestId('identity-menu').click();
  const back = await host.call('document.edit', [new Uint8Array(uid), { hash: new Uint8Array(uid) }, { $set: { name: 'Ann Example' } }]);
  assert.equal(back.error, null, JSON.stringify(back.error));
  await page.waitForFunction(() => document.querySelector('[data-testid="identity-name"]')?.textContent === 'Ann Example');
}

try {
  await page.goto(host.url);
  await page.getByText('Connecting to backend...').waitFor();
  await shot(page, 'connecting');
  host.releaseFirstPage();

  const input = page.getByTestId('identity-alias-input');
  await input.waitFor();
  await page.getByRole('heading', { name: 'Welcome' }).waitFor();
  await shot(page, 'welcome');

  // A code pasted where the name goes: the limit in words, no call.
  await input.fill(`VELK1:${'pmF2AWRraW5kZGpvaW5kbmFtZWNBbm4'.repeat(12)}`);
  await page.getByTestId('name-too-long').waitFor();
  assert.ok(await page.getByTestId('identity-create').isDisabled(), 'no name past the limit is sent');
  await shot(page, 'name-too-long');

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

  if (process.env.VELK_E2E_BACKEND) await bareNetwork(page, card);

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
