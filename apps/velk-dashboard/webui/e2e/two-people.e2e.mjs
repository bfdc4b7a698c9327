// Two people, each with their own real dashboard backend and embedded core
// (offline: -n -b -l, an ephemeral port, its own socket) and their own
// browser page through their own test host: Ann shows an invite code, Bob
// pastes it and sends a contact request, the request is accepted on Ann's
// side and both People pages show the contact; Ann's Settings list the
// connection to Bob's core and the relay and DHT panel shows its state; an
// app that logs in to Ann's core is allowed through her prompt; the
// document inspector opens Ann's identity and shows its history. One
// screenshot per step in the artefacts folder.
//
// Two things stand in for what an offline core cannot have yet:
// - An offline core has no relay, so no own host carries an address and no
//   invite could be built. Each core's own host is given its loopback
//   address (velk://127.0.0.1:<port>), as a relay would give it a public
//   one; the cores reach each other over 127.0.0.1 only.
// - Ann's prompt lists request documents, which the backend makes from the
//   core's contact requests only once its identity mirror exists. Until
//   then the request is accepted through the backend's road to Ann's core.
//
// VELK_E2E_BACKEND: the command line of the real backend (a JSON array).
// VELK_E2E_APP_PROBE: velk-app-probe, the app of the approval step.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { decode } from 'cbor2';
import { startRealBackendHost } from '../test-host/real-backend.mjs';
import { openBrowser } from './browser.mjs';

const SKIP = 77;
const CHROMIUM = process.env.VELK_CHROMIUM ?? '/usr/bin/chromium';
const root = fileURLToPath(new URL('..', import.meta.url));
const dist = process.env.VELK_WEBUI_DIST ?? join(root, 'dist');
const artefacts = process.env.VELK_E2E_ARTEFACTS ?? join(root, 'e2e-artefacts', 'two-people');

if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is not installed (scripts/install-deps installs Debian's chromium)`);
  process.exit(SKIP);
}
if (!process.env.VELK_E2E_BACKEND) {
  console.log('SKIP: VELK_E2E_BACKEND names no real backend (CTest passes velk-dashboard-stdio-host)');
  process.exit(SKIP);
}
const backend = JSON.parse(process.env.VELK_E2E_BACKEND);
// An app that logs in to a core and lists what it may see (velk-app-probe).
const appProbe = process.env.VELK_E2E_APP_PROBE ?? null;
assert.ok(existsSync(join(dist, 'index.html')), `no web UI build in ${dist}`);
// This test's own folder: screenshots of an earlier run would mislead.
await rm(artefacts, { recursive: true, force: true });
await mkdir(artefacts, { recursive: true });

let step = 0;
async function shot(page, name) {
  step += 1;
  const file = join(artefacts, `${String(step).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file, animations: 'disabled' });
  console.log(`screenshot ${file}`);
}

/** Polls `probe` until it returns a value other than null/undefined/false. */
async function until(what, probe, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value !== null && value !== undefined && value !== false) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** A pass-through call to the person's core; throws on an error answer. */
async function core(person, op, args = []) {
  const { error, data } = await person.host.call('velk', [op, args]);
  if (error) throw new Error(`${op} failed: ${JSON.stringify(error)}`);
  return data;
}

// Answers decode to Node buffers; a frame must carry plain byte strings.
const plainBytes = (b) => new Uint8Array(b);
const hex = (bytes) => Buffer.from(bytes).toString('hex');
/** Whether `bytes` occur anywhere in a decoded answer (buffers turn to JSON first). */
const mentions = (value, bytes) =>
  JSON.stringify(value ?? null, (_, v) => (v?.type === 'Buffer' && Array.isArray(v.data) ? hex(v.data) : v))
    .includes(hex(bytes));

async function startPerson(name) {
  const { host, log } = await startRealBackendHost({ dist, backend });
  const browser = await openBrowser({
    executablePath: CHROMIUM, host, artefacts, profilePrefix: `velk-e2e-${name.split(' ')[0].toLowerCase()}-`,
  });
  return { name, host, log, ...browser };
}

async function onboard(person) {
  const { page } = person;
  await page.goto(person.host.url);
  await page.getByTestId('identity-alias-input').fill(person.name);
  await page.getByTestId('identity-create').click();
  await page.getByTestId('continue-to-app-button').click();
  person.card = page.locator('[data-testid^="identity-card-"]');
  await person.card.waitFor();
  assert.match(await person.card.innerText(), new RegExp(person.name));
  const own = (await core(person, 'identity.list')).find((id) => id.privkey);
  person.uid = plainBytes(own.uid);
}

/** The person's own host gets its loopback address (see the top). */
async function giveLoopbackAddress(person) {
  const host = await core(person, 'host.get');
  assert.ok(host.port > 0, 'the core listens on a port');
  await core(person, 'identity.update', [person.uid, { hosts: [{ hostId: plainBytes(host.hid), transports: [`velk://127.0.0.1:${host.port}`] }] }]);
}

/** Whether the person's People page lists `other` among the contacts. */
async function showsContact(person, other) {
  const { page } = person;
  const toggle = page.getByTestId('contacts-toggle');
  if ((await toggle.count()) === 0) return false;
  if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
  return page.getByTestId('identity-contacts').getByText(other.name, { exact: true }).isVisible();
}

const people = [];
const failures = [];
try {
  const ann = await startPerson('Ann Example');
  people.push(ann);
  const bob = await startPerson('Bob Example');
  people.push(bob);
  await Promise.all([onboard(ann), onboard(bob)]);
  await shot(ann.page, 'ann-people');
  await shot(bob.page, 'bob-people');
  await giveLoopbackAddress(ann);
  await giveLoopbackAddress(bob);

  // Ann shows her invite code.
  await ann.page.getByTestId('card-add-contact').click();
  await ann.page.getByTestId('add-contact').waitFor();
  const qr = ann.page.getByTestId('invite-qr');
  await qr.waitFor();
  const invite = await until('Ann\'s invite', async () => (await qr.getAttribute('data-invite')) || null);
  const body = decode(Buffer.from(invite.slice('VELK1:'.length), 'base64url'));
  assert.equal(body.kind, 'contact');
  assert.equal(hex(body.uid), hex(ann.uid));
  assert.match(Buffer.from(body.cert).toString('latin1'), /velk:\/\/127\.0\.0\.1:\d+/, 'the invite dials loopback only');
  await shot(ann.page, 'ann-invite');

  // Bob pastes it and sends a contact request.
  await bob.page.getByTestId('card-add-contact').click();
  await bob.page.getByTestId('add-contact-paste').fill(invite);
  await bob.page.getByText('Contact request sent to Ann Example').waitFor();
  await shot(bob.page, 'bob-request-sent');

  // The request reaches Ann's core and is accepted there (see the top).
  await ann.page.keyboard.press('Escape');
  await until('the request on Ann\'s core', async () => {
    const requests = await core(ann, 'identity.contact.request.list');
    return mentions(requests, bob.uid);
  });
  await core(ann, 'identity.contact.request.accept', [ann.uid, bob.uid]);

  // Both People pages show the contact.
  await until('Bob on Ann\'s People page', () => showsContact(ann, bob));
  await shot(ann.page, 'ann-contact');
  await until('Ann on Bob\'s People page', () => showsContact(bob, ann));
  await shot(bob.page, 'bob-contact');

  // Ann's Settings list the connection to Bob's core.
  await ann.page.getByTestId('nav-settings').click();
  await ann.page.getByTestId('connection-Bob Example').waitFor();
  await shot(ann.page, 'ann-settings-connections');
  await ann.page.getByTestId('connection-Bob Example').click();
  await ann.page.getByTestId('connection-details').waitFor();
  assert.match(await ann.page.getByTestId('connection-details').innerText(), /tcp · direct[\s\S]*127\.0\.0\.1:\d+/);
  await shot(ann.page, 'ann-connection-details');
  await ann.page.keyboard.press('Escape');

  // The relay and DHT panel shows the offline core's state.
  await ann.page.getByRole('tab', { name: 'General' }).click();
  await ann.page.getByTestId('dev-mode-toggle').check();
  await ann.page.getByTestId('relay-tab').click();
  await ann.page.getByTestId('relay-list').waitFor();
  await shot(ann.page, 'ann-settings-relays');
  await ann.page.getByTestId('dht-tab').click();
  await ann.page.getByTestId('dht-status').getByText(/Status: /).waitFor();
  await shot(ann.page, 'ann-settings-dht');

  // An app logs in to Ann's core and waits; Ann allows it through the prompt.
  if (appProbe) {
    await ann.page.getByTestId('nav-people').click();
    const socket = /App transport: unix:(\S+) /.exec(ann.log())?.[1];
    assert.ok(socket, 'Ann\'s core names its socket');
    const appsDir = await mkdtemp(join(tmpdir(), 'velk-e2e-probe-'));
    const probe = spawn(appProbe, [socket], { env: { ...process.env, VELK_APPS_DIR: appsDir } });
    const said = [];
    probe.stdout.setEncoding('utf8').on('data', (t) => said.push(t));
    probe.stderr.setEncoding('utf8').on('data', (t) => said.push(t));
    const ended = new Promise((resolve) => probe.on('exit', resolve));
    const prompt = ann.page.getByTestId('app-approval');
    await prompt.waitFor();
    await shot(ann.page, 'ann-app-approval');
    await ann.page.getByTestId('app-approve').click();
    assert.equal(await ended, 0, said.join(''));
    assert.match(said.join(''), /login: approved/);
    await prompt.waitFor({ state: 'detached' });
    await rm(appsDir, { recursive: true, force: true });
  }

  // The document inspector opens Ann's identity and shows its history.
  await ann.page.getByTestId('nav-people').click();
  await ann.card.click();
  await ann.page.getByTestId('identity-editor').waitFor();
  await ann.page.getByTestId('identity-edit-button').click();
  await ann.page.getByTestId('identity-edit-name').fill('Ann E.');
  await ann.page.getByTestId('identity-save-button').click();
  await ann.page.getByRole('heading', { name: 'Ann E.' }).waitFor();
  await shot(ann.page, 'ann-identity-editor');
  await ann.page.getByTestId('identity-inspect').click();
  await ann.page.getByTestId('document-inspector').waitFor();
  await ann.page.getByRole('button', { name: /Version History/ }).click();
  const edit = ann.page.getByTestId('version-item').first();
  await edit.waitFor();
  assert.match(await edit.innerText(), /Edit[\s\S]*Ann E\./);
  await edit.scrollIntoViewIfNeeded();
  await shot(ann.page, 'ann-document-history');
} catch (e) {
  failures.push(String(e?.stack ?? e));
  for (const p of people) {
    const page = p.context.pages()[0];
    if (page) await shot(page, `failure-${p.name.split(' ')[0].toLowerCase()}`).catch(() => undefined);
  }
} finally {
  for (const p of people) {
    failures.push(...p.failures);
    await writeFile(join(artefacts, `backend-${p.name.split(' ')[0].toLowerCase()}.log`), p.log());
    await p.context.close();
    await p.host.close();
    await rm(p.profile, { recursive: true, force: true });
  }
}

if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('two people end-to-end: passed');
