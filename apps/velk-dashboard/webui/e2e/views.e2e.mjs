// The views after onboarding in Debian's Chromium, against the fake backend:
// the People page with its menus, publishing to a directory out of reach,
// signing in with another device, "Add device" with its QR code read back
// from the canvas by the WebAssembly reader, adding a contact by invite code,
// the Settings view with connections, relays and DHT, and the document
// inspector on an identity that was renamed. One screenshot per step in the
// artefacts folder.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { encode, decode } from 'cbor2';
import { prepareZXingModule, readBarcodes } from 'zxing-wasm/reader';
import { startHost } from '../test-host/host.mjs';
import { openBrowser } from './browser.mjs';
import { webuiDist } from './dist.mjs';

const SKIP = 77;
const CHROMIUM = process.env.VELK_CHROMIUM ?? '/usr/bin/chromium';
const root = fileURLToPath(new URL('..', import.meta.url));
const dist = webuiDist;
const artefacts = join(process.env.VELK_E2E_ARTEFACTS ?? join(root, 'e2e-artefacts'), 'views');
const backend = [process.execPath, join(root, 'test-host', 'fake-backend.mjs')];

if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is not installed (scripts/install-deps installs Debian's chromium)`);
  process.exit(SKIP);
}
assert.ok(existsSync(join(dist, 'index.html')), `no web UI build in ${dist}`);

// The reader's compiled code from the package itself, never from a CDN.
await prepareZXingModule({
  overrides: { wasmBinary: readFileSync(join(root, 'node_modules/zxing-wasm/dist/reader/zxing_reader.wasm')), locateFile: (p) => p },
  fireImmediately: true,
});

const b64url = (bytes) => Buffer.from(bytes).toString('base64').replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
function contactInvite(name) {
  const uid = new Uint8Array(32).fill(0x42);
  const cert = encode({ data: encode({ uid, name, signers: [], hosts: [{ host_id: new Uint8Array(32).fill(0x43), transports: ['tcp://127.0.0.1:4001'] }] }) });
  return `VELK1:${b64url(encode({ v: 1, kind: 'contact', name, uid, cert }))}`;
}

/** Pixels from an info icon to the farthest start of a line of its text. */
const iconToText = (paragraph) => paragraph.evaluate((p) => {
  const icon = p.querySelector('svg').getBoundingClientRect();
  const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
  let text = walker.nextNode();
  while (text && text.textContent.trim() === '') text = walker.nextNode();
  const range = document.createRange();
  range.selectNodeContents(text);
  return Math.max(...[...range.getClientRects()].map((line) => line.left)) - icon.right;
});

await mkdir(artefacts, { recursive: true });
const host = await startHost({ dist, backend });
const { context, page, profile, failures, shot } = await openBrowser({
  executablePath: CHROMIUM, host, artefacts, profilePrefix: 'velk-e2e-views-',
});

try {
  await page.goto(host.url);
  const nameHint = page.locator('p', { hasText: 'The name others see when you contact them.' });
  assert.ok(await iconToText(nameHint) < 10, 'the name hint\'s icon sits beside its text');
  await page.getByTestId('identity-alias-input').fill('Ann Example');
  await page.getByTestId('identity-create').click();
  await page.getByTestId('continue-to-app-button').click();
  const card = page.locator('[data-testid^="identity-card-"]');
  await card.waitFor();
  assert.match(await card.innerText(), /Ann Example[\s\S]*1 device/);
  await shot(page, 'people');

  // A pressed menu button keeps its tooltip back, off the menu it opened,
  // until the pointer leaves it.
  const cardMenu = card.getByTestId('identity-menu');
  await cardMenu.click();
  assert.equal(await cardMenu.getAttribute('title'), null);
  await page.mouse.move(600, 600);
  assert.equal(await cardMenu.getAttribute('title'), 'More actions');

  // Publishing while the directory is out of reach says so at once: before
  // the 30 s a request waits for its answer (this backend never answers a
  // publish), with room for a loaded machine.
  await page.getByRole('menuitem', { name: 'Publish to directory' }).click();
  await page.getByText('Publish failed: Directory not reachable from this device.').waitFor({ timeout: 20_000 });
  await shot(page, 'publish-unreachable');
  await page.getByTestId('toast-dismiss').click();

  // Signing in with another device, where this page cannot scan: the note
  // says where the code comes from. The close button, focused as the modal
  // opens, shows no focus ring.
  await page.getByRole('button', { name: 'More actions' }).first().click();
  await page.getByRole('menuitem', { name: 'Sign in with another device' }).click();
  const nearbyNote = page.locator('p', { hasText: 'No device heard on this network' });
  assert.equal(await nearbyNote.innerText(), 'No device heard on this network — the other device shows up here when both are on the same '
    + 'network. Or paste its code above (this device can\'t scan QR codes), or search the directory below (works across networks).');
  assert.ok(await iconToText(nearbyNote) < 10, 'the note\'s icon sits beside its text');
  assert.deepEqual(await page.locator('.modal-close').evaluate((b) => [document.activeElement === b, getComputedStyle(b).outlineStyle]),
    [true, 'none']);
  await shot(page, 'sign-in-other-device');
  await page.keyboard.press('Escape');
  await page.getByTestId('join-device-modal').waitFor({ state: 'detached' });

  // Add device: the join invite as a QR code, read back from its canvas.
  await page.getByTestId('card-add-device').click();
  await page.getByTestId('bundle-join-code').waitFor();
  assert.equal(await page.getByTestId('bundle-join-code').innerText(), '482913');
  const canvas = page.getByTestId('invite-qr');
  await page.waitForFunction(() => document.querySelector('[data-testid="invite-qr"]')?.getAttribute('data-invite')?.length > 0);
  const image = await canvas.evaluate((c) => {
    const { data, width, height } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
    return { data: Array.from(data), width, height, text: c.getAttribute('data-invite') };
  });
  const [symbol] = await readBarcodes({ data: new Uint8ClampedArray(image.data), width: image.width, height: image.height, colorSpace: 'srgb' },
    { formats: ['QRCode'], tryHarder: true, maxNumberOfSymbols: 1 });
  assert.equal(symbol?.text, image.text, 'the QR code on the canvas reads back as the invite text');
  assert.equal(symbol.ecLevel, 'M');
  const invite = decode(Buffer.from(image.text.slice(6), 'base64url'));
  assert.equal(invite.kind, 'join');
  assert.equal(invite.code, '482913');
  await shot(page, 'add-device-qr');
  await page.keyboard.press('Escape');
  await page.getByTestId('join-window-badge').waitFor();

  // Add a contact by their invite code.
  await page.getByTestId('card-add-contact').click();
  await page.getByTestId('add-contact').waitFor();
  await page.getByTestId('bundle-copy').waitFor();
  await shot(page, 'add-contact');
  await page.getByTestId('add-contact-paste').fill(contactInvite('Bob Example'));
  await page.getByText('Contact request sent to Bob Example').waitFor();
  assert.equal(await page.getByTestId('add-contact').count(), 0);
  await shot(page, 'contact-request-sent');

  // Settings: connections and their details, then the developer tabs.
  await page.getByTestId('nav-settings').click();
  const conn = page.getByTestId('connection-Unknown');
  await conn.waitFor();
  await page.getByText('Unknown (bob-laptop)').waitFor();
  await shot(page, 'settings-connections');
  await conn.click();
  await page.getByTestId('connection-details').waitFor();
  assert.match(await page.getByTestId('connection-details').innerText(), /outgoing · tcp · via relay/);
  await shot(page, 'connection-details');
  await page.keyboard.press('Escape');
  await page.getByRole('tab', { name: 'General' }).click();
  await page.getByTestId('dev-mode-toggle').check();
  await page.getByTestId('relay-tab').click();
  await page.getByTestId('relay-127.0.0.1:4000').waitFor();
  await page.getByLabel('Relay address').fill('127.0.0.1:4000');
  await page.getByTestId('settings-relay-add').click();
  await page.getByText('127.0.0.1:4000 is already in the relay list; nothing changed').waitFor();
  await page.getByLabel('Relay address').fill('relay.example.com:4000');
  await page.getByTestId('settings-relay-add').click();
  await page.getByText('Enter the relay as an IPv4 address and port').waitFor();
  await page.getByLabel('Relay address').fill('127.0.0.2:4002');
  await page.getByTestId('settings-relay-add').click();
  await page.getByTestId('relay-127.0.0.2:4002').waitFor();
  await shot(page, 'settings-relays');
  await page.getByTestId('dht-tab').click();
  await page.getByText('Status: ready').waitFor();
  assert.match(await page.getByTestId('dht-status').innerText(), /Good: 12[\s\S]*Dubious: 2[\s\S]*Cached: 40/);
  await shot(page, 'settings-dht');

  // The identity editor renames; the inspector shows the edit in the history.
  await page.getByTestId('nav-people').click();
  await card.click();
  await page.getByTestId('identity-editor').waitFor();
  await page.getByTestId('identity-edit-button').click();
  await page.getByTestId('identity-edit-name').fill('Ann E.');
  await page.getByTestId('identity-save-button').click();
  await page.getByRole('heading', { name: 'Ann E.' }).waitFor();
  await shot(page, 'identity-editor');
  await page.getByTestId('identity-inspect').click();
  await page.getByTestId('document-inspector').waitFor();
  await page.getByRole('button', { name: /Version History/ }).click();
  await page.getByTestId('version-item').waitFor();
  assert.match(await page.getByTestId('version-list').innerText(), /Original[\s\S]*Edit[\s\S]*Ann E\./);
  await shot(page, 'document-inspector');
} catch (e) {
  failures.push(String(e?.stack ?? e));
  const page = context.pages()[0];
  if (page) await shot(page, 'failure').catch(() => undefined);
} finally {
  await writeFile(join(artefacts, 'backend.log'), host.backendLog());
  await context.close();
  await host.close();
  await rm(profile, { recursive: true, force: true });
}

if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('views end-to-end: passed');
