// What the browser tests with real backends share: a person (or a device)
// is a real dashboard backend with its embedded core (offline: -n -b -l, an
// ephemeral port, its own socket) behind its own test host, and a Chromium
// page of its own. Screenshots of every person land numbered in one
// artefacts folder, in the order the steps ran.
//
// VELK_E2E_BACKEND: the command line of the real backend (a JSON array).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { decode, encode } from 'cbor2';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startRealBackendHost } from '../test-host/real-backend.mjs';
import { openBrowser } from './browser.mjs';
import { webuiDist } from './dist.mjs';

const SKIP = 77;
const CHROMIUM = process.env.VELK_CHROMIUM ?? '/usr/bin/chromium';
const root = fileURLToPath(new URL('..', import.meta.url));

/**
 * Skips (exit 77) without Chromium or a real backend; otherwise empties the
 * test's artefacts folder (`name` under e2e-artefacts when the environment
 * names none) and returns the scene the test builds its people in.
 */
export async function openScene(name) {
  if (!existsSync(CHROMIUM)) {
    console.log(`SKIP: ${CHROMIUM} is not installed (scripts/install-deps installs Debian's chromium)`);
    process.exit(SKIP);
  }
  if (!process.env.VELK_E2E_BACKEND) {
    console.log('SKIP: VELK_E2E_BACKEND names no real backend (CTest passes velk-dashboard-stdio-host)');
    process.exit(SKIP);
  }
  const backend = JSON.parse(process.env.VELK_E2E_BACKEND);
  const dist = webuiDist;
  const artefacts = process.env.VELK_E2E_ARTEFACTS ?? join(root, 'e2e-artefacts', name);
  assert.ok(existsSync(join(dist, 'index.html')), `no web UI build in ${dist}`);
  // This test's own folder: screenshots of an earlier run would mislead.
  await rm(artefacts, { recursive: true, force: true });
  await mkdir(artefacts, { recursive: true });

  const people = [];
  const cleanups = [];
  let step = 0;
  const short = (person) => person.name.split(' ')[0].toLowerCase();

  async function shot(page, label) {
    step += 1;
    const file = join(artefacts, `${String(step).padStart(2, '0')}-${label}.png`);
    await page.screenshot({ path: file, animations: 'disabled' });
    console.log(`screenshot ${file}`);
  }

  /** A backend, core, test host and browser page; `name` is who uses it. */
  async function startPerson(personName) {
    const { host, log } = await startRealBackendHost({ dist, backend });
    const person = { name: personName, host, log };
    people.push(person);
    Object.assign(person, await openBrowser({
      executablePath: CHROMIUM, host, artefacts, profilePrefix: `velk-e2e-${short(person)}-`,
    }));
    return person;
  }

  /**
   * Starts velk-app-probe (`probePath`) with `args` on the person's core
   * socket, with an app vault of its own, or the one of an earlier run
   * (`appsDir`: the same app again). `said()` is everything it printed so
   * far, `ended` its exit code; it is ended with the scene.
   */
  async function startAppProbe(probePath, person, args = [], appsDir = null) {
    const socket = /App transport: unix:(\S+) /.exec(person.log())?.[1];
    assert.ok(socket, `${person.name}'s core names its socket`);
    appsDir ??= await mkdtemp(join(tmpdir(), 'velk-e2e-probe-'));
    const probe = spawn(probePath, [socket, ...args], { env: { ...process.env, VELK_APPS_DIR: appsDir } });
    const said = [];
    probe.stdout.setEncoding('utf8').on('data', (t) => said.push(t));
    probe.stderr.setEncoding('utf8').on('data', (t) => said.push(t));
    const ended = new Promise((resolve) => probe.on('exit', resolve));
    cleanups.push(async () => {
      // SIGKILL: a probe waiting for an answer does not end on SIGTERM.
      if (probe.exitCode === null && probe.signalCode === null) probe.kill('SIGKILL');
      await ended;
      await rm(appsDir, { recursive: true, force: true });
    });
    return { said: () => said.join(''), ended, appsDir };
  }

  /**
   * Runs the test's steps; on a failure every page's screen is saved. Then
   * saves each backend's log, closes everything and exits: 1 with the
   * failures, else 0 after `passed`.
   */
  async function run(passed, steps) {
    const failures = [];
    try {
      await steps();
    } catch (e) {
      failures.push(String(e?.stack ?? e));
      for (const p of people) {
        const page = p.context?.pages()[0];
        if (page) await shot(page, `failure-${short(p)}`).catch(() => undefined);
      }
    } finally {
      for (const cleanup of cleanups) await cleanup();
      for (const p of people) {
        failures.push(...(p.failures ?? []));
        await writeFile(join(artefacts, `backend-${short(p)}.log`), p.log());
        await p.context?.close();
        await p.host.close();
        if (p.profile) await rm(p.profile, { recursive: true, force: true });
      }
    }
    if (failures.length > 0) {
      console.error(failures.join('\n'));
      process.exit(1);
    }
    console.log(passed);
  }

  return { dist, artefacts, shot, startPerson, startAppProbe, run };
}

/** Polls `probe` until it returns a value other than null/undefined/false. */
export async function until(what, probe, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value !== null && value !== undefined && value !== false) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/**
 * Holds the person's backend and its core still, as a device asleep or away
 * from home: it dials nobody and hears nothing until it is woken.
 */
export function sleep(person) { process.kill(person.host.pid, 'SIGSTOP'); }
export function wake(person) { process.kill(person.host.pid, 'SIGCONT'); }

/** A pass-through call to the person's core; throws on an error answer. */
export async function core(person, op, args = []) {
  const { error, data } = await person.host.call('velk', [op, args]);
  if (error) throw new Error(`${op} failed: ${JSON.stringify(error)}`);
  return data;
}

// Answers decode to Node buffers; a frame must carry plain byte strings.
export const plainBytes = (b) => new Uint8Array(b);
export const hex = (bytes) => Buffer.from(bytes).toString('hex');

/** The person's own identity (the one with a private key), read from the core. */
export async function ownIdentity(person) {
  return (await core(person, 'identity.list')).find((id) => id.privkey);
}

/** Creates the person's identity in the onboarding and goes on to the People page. */
export async function onboard(person) {
  const { page } = person;
  await page.goto(person.host.url);
  await page.getByTestId('identity-alias-input').fill(person.name);
  await page.getByTestId('identity-create').click();
  await page.getByTestId('continue-to-app-button').click();
  person.card = page.locator('[data-testid^="identity-card-"]');
  await person.card.waitFor();
  assert.match(await person.card.innerText(), new RegExp(person.name));
  person.uid = plainBytes((await ownIdentity(person)).uid);
}

/**
 * An offline core has no relay, so no own host carries an address and no
 * invite could be built: the person's own host is given its loopback
 * address (velk://127.0.0.1:<port>), as a relay would give it a public one;
 * the cores reach each other over 127.0.0.1 only.
 */
export async function giveLoopbackAddress(person) {
  const host = await core(person, 'host.get');
  assert.ok(host.port > 0, 'the core listens on a port');
  await core(person, 'identity.update', [person.uid, { hosts: [{ hostId: plainBytes(host.hid), transports: [`velk://127.0.0.1:${host.port}`] }] }]);
}

/**
 * `person` takes `other` as a contact straight through their core, as an
 * accepted contact request leaves it: `other`'s identity (its first signer
 * and loopback address) imported, then added to the person's contacts.
 */
export async function befriendThroughCore(person, other) {
  const exported = await core(other, 'identity.export', [other.uid]);
  const host = await core(other, 'host.get');
  const doc = {
    uid: other.uid, name: other.name, signers: [{ pubkey: plainBytes(exported.signers[0].pubkey) }],
    hosts: [{ host_id: plainBytes(host.hid), transports: [`velk://127.0.0.1:${host.port}`] }],
  };
  await core(person, 'identity.contact.import', [encode(doc)]);
  await core(person, 'identity.contact.add', [person.uid, other.uid]);
}

/** Closes the page's modal dialogs by their close button. */
export async function closeModals(page) {
  const close = page.locator('dialog.modal-host button.modal-close');
  for (let i = 0; i < 3 && (await close.isVisible()); i++) {
    // A modal may close by itself meanwhile (the join window's, once the
    // device joined): what is gone needs no click.
    await close.click({ timeout: 5_000 }).catch(async (e) => { if (await close.isVisible()) throw e; });
  }
}

/** The invite text behind the QR code that the page shows. */
export async function shownInvite(page) {
  const qr = page.getByTestId('invite-qr');
  await qr.waitFor();
  return until('the invite text', async () => (await qr.getAttribute('data-invite')) || null);
}

const INVITE_PREFIX = 'VELK1:';
/** What an invite or join text carries (plain byte arrays: cbor2 would write Node buffers back as maps). */
export const inviteBody = (text) => decode(new Uint8Array(Buffer.from(text.slice(INVITE_PREFIX.length), 'base64url')));
/** The same join text with its code left out: the person types the code. */
export function withoutCode(text) {
  const { code: _, ...rest } = inviteBody(text);
  return INVITE_PREFIX + Buffer.from(encode(rest)).toString('base64url');
}

/** Types `code` into the join flow's code entry and sends the join request. */
export async function typeCode(page, code) {
  const input = page.getByTestId('join-code-input');
  await input.fill('');
  await input.pressSequentially(code);
  await page.getByTestId('join-send').click();
}

/**
 * A joined device keeps no host of the identity's other devices; a relay or
 * the DHT would tell it where they are. Offline, the new device is told
 * where the first one listens (and given its own loopback address, see
 * giveLoopbackAddress) and dials it at once rather than at its next
 * maintenance pass.
 */
export async function findEachOther(device, first) {
  const [own, other] = await Promise.all([core(device, 'host.get'), core(first, 'host.get')]);
  const host = (h) => ({ hostId: plainBytes(h.hid), transports: [`velk://127.0.0.1:${h.port}`] });
  await core(device, 'identity.update', [first.uid, { hosts: [host(own), host(other)] }]);
  const dialled = await core(device, 'connection.connect', [first.uid, first.uid]);
  assert.ok(dialled.attempts > 0, 'the new device dials the first one');
}

/** A new device chooses, in its onboarding, to sign in with another device. */
export async function startJoining(device) {
  await device.page.goto(device.host.url);
  await device.page.getByTestId('link-existing-identity-button').click();
  await device.page.getByTestId('join-bundle-paste').waitFor();
}

/** Opens "Add device" on the person's card: the join window's code and join text. */
export async function openJoinWindow(person) {
  await person.page.getByTestId('card-add-device').click();
  const code = await until('the join code', async () => {
    const shown = person.page.getByTestId('bundle-join-code');
    return (await shown.isVisible()) ? shown.innerText() : null;
  });
  assert.match(code, /^\d{6}$/);
  return { code, invite: await shownInvite(person.page) };
}

/**
 * Accepts the join request that the person's page prompts for, once it
 * shows `checkCode` (the one the new device shows); the device's name as
 * the prompt gives it.
 */
export async function acceptJoin(person, checkCode) {
  const prompt = person.page.getByTestId('join-request');
  await prompt.getByText('Add this device?').waitFor({ timeout: 120_000 });
  assert.equal((await prompt.getByTestId('join-request-fingerprint').innerText()).trim(), checkCode);
  const [, device] = /^(.*) wants to sign in as /m.exec(await prompt.innerText()) ?? [];
  await prompt.getByTestId('join-request-accept').click();
  await prompt.waitFor({ state: 'hidden' });
  return device;
}

/** Turns developer mode on and opens the person's identity editor with its signers shown. */
export async function openSigners(person) {
  const { page } = person;
  await page.getByTestId('nav-settings').click();
  await page.getByRole('tab', { name: 'General' }).click();
  await page.getByTestId('dev-mode-toggle').check();
  await page.getByTestId('nav-people').click();
  await page.locator('[data-testid^="identity-card-"]').click();
  await page.getByTestId('identity-editor').waitFor();
  await page.getByRole('button', { name: /^Signers \(/ }).click();
  return page.getByRole('button', { name: /^Signers \(/ }).textContent();
}

/** The check code on the one signer row of the open editor marked "This device". */
export async function thisDeviceCheckCode(page) {
  const marked = page.getByTestId('editor-signer').filter({ hasText: 'This device' });
  await marked.waitFor();
  assert.equal(await marked.count(), 1, 'one signer is this device\'s');
  return (await marked.getByTestId('signer-check-code').innerText()).trim();
}
