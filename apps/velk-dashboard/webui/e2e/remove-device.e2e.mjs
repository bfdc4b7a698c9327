// Removing a device, and what the removed device can tell. Ann's first
// device and her laptop, each with its own real backend, core (offline, on
// loopback) and browser page. The laptop joins Ann through the pages (the
// same check code on both). While the first device lists the laptop, the
// laptop dials it again and again for longer than a suspicion needs, links
// every time, and its card says nothing. Then Ann removes the laptop in the
// identity editor of her first device: each signer row names its device and
// the check code the join showed, the first device's own marked "This
// device"; the question names the laptop by name and check code and says
// what removal does not do. The laptop is not told. Its dials to the first
// device are closed right after the hello from then on, and once that has
// gone on for a while its card says that its other devices refuse it, as a
// suspicion, and Add device and Rename ask before they go on. One
// screenshot per step.
//
// Stand-ins, as in join-device.e2e.mjs: Ann's host is given its loopback
// address, and the laptop is told where her first device listens
// (findEachOther); the laptop dials it through its core (connection.connect)
// rather than waiting for its minute-long maintenance pass. The laptop is
// away while the removal is made: its backend is held still (SIGSTOP) until
// the first device's core has dropped it.
//
// VELK_E2E_BACKEND: the command line of the real backend (a JSON array).
import assert from 'node:assert/strict';
import {
  acceptJoin, core, findEachOther, giveLoopbackAddress, hex, onboard, openJoinWindow, openScene, openSigners,
  ownIdentity, sleep, startJoining, thisDeviceCheckCode, until, wake,
} from './person.mjs';

const { shot, startPerson, run } = await openScene('remove-device');

const REFUSED = 'Your other devices are refusing this device. If it was removed from Ann Example, delete the identity here.';
// Seconds between the laptop's dials: its core's own redial is slower still.
const DIAL_EVERY_MS = 5_000;
// Longer than the core's minute of refusals before it suspects a removal.
const SUSPICION_SPAN_MS = 65_000;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const startsWith = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`);

/** The device's running links with other devices of `uid`. */
async function ownLinks(device, uid) {
  return (await core(device, 'connection.list'))
    .filter((c) => hex(c.ruid) === hex(uid) && c.protocolState === 'velk_running');
}

await run('removing a device, and the removed device\'s suspicion: passed', async () => {
  const [ann, laptop] = await Promise.all([startPerson('Ann Example'), startPerson('Laptop of Ann')]);
  await Promise.all([
    onboard(ann),
    startJoining(laptop),
  ]);
  await giveLoopbackAddress(ann);

  // The laptop joins: Ann's join text (with its code) pasted there, the same
  // check code on both devices, accepted on the first one.
  const { invite } = await openJoinWindow(ann);
  await laptop.page.getByTestId('join-bundle-paste').fill(invite);
  const ownCode = laptop.page.getByTestId('join-own-fingerprint');
  await ownCode.waitFor({ timeout: 120_000 });
  const laptopCode = (await ownCode.locator('b').innerText()).trim();
  const laptopName = await acceptJoin(ann, laptopCode);
  assert.ok(laptopName, 'the join prompt names the laptop');
  await laptop.page.getByRole('heading', { name: 'Device added' }).waitFor({ timeout: 120_000 });
  await laptop.page.getByTestId('join-continue-button').click();
  laptop.uid = ann.uid;
  await findEachOther(laptop, ann);
  const laptopCard = laptop.page.locator('[data-testid^="identity-card-"]');
  await laptopCard.getByText('2 devices').waitFor({ timeout: 120_000 });
  await until('two signers on the first device\'s core', async () => ((await ownIdentity(ann)).signers ?? []).length === 2, 120_000);
  await shot(laptop.page, 'laptop-joined');

  // Control: while the first device lists the laptop, every dial links, and
  // however often and long the laptop dials, its card says nothing.
  const controlStart = Date.now();
  for (let dials = 0; dials < 4 || Date.now() - controlStart < SUSPICION_SPAN_MS; dials++) {
    await core(laptop, 'connection.disconnectAll');
    await until('the laptop\'s links closed', async () => (await ownLinks(laptop, ann.uid)).length === 0);
    await core(laptop, 'connection.connect', [ann.uid, ann.uid]);
    await until('the laptop linked with the first device', async () => (await ownLinks(laptop, ann.uid)).length > 0);
    await pause(DIAL_EVERY_MS);
  }
  assert.equal(await laptop.page.getByTestId('identity-refused').count(), 0, 'no suspicion while the first device lists the laptop');
  assert.ok(!(await ownIdentity(laptop)).refusedByOwnDevices, 'the laptop\'s core suspects nothing');
  await shot(laptop.page, 'laptop-linked-no-suspicion');

  // On the first device, the editor names both devices with the check codes
  // of the join; its own is marked "This device" and has a name too.
  assert.match(await openSigners(ann), /Signers \(2\)/);
  const annCode = await thisDeviceCheckCode(ann.page);
  assert.notEqual(annCode, laptopCode);
  const rows = ann.page.getByTestId('editor-signer');
  const own = rows.filter({ hasText: 'This device' });
  const other = rows.filter({ hasNotText: 'This device' });
  const annHost = await core(ann, 'host.get');
  assert.match(await own.innerText(), startsWith(annHost.name), 'the first device\'s own row is named after its host');
  assert.equal((await other.getByTestId('signer-check-code').innerText()).trim(), laptopCode);
  assert.match(await other.innerText(), startsWith(laptopName));
  await shot(ann.page, 'ann-signers-with-check-codes');

  // The removal question names the laptop and says what removal does not do.
  await other.hover();
  await other.getByTitle('Remove signer').click();
  const question = ann.page.getByTestId('confirm-dialog');
  await question.waitFor();
  assert.equal(await question.getByRole('heading').innerText(), `Remove ${laptopName} from Ann Example?`);
  const words = await question.innerText();
  assert.ok(words.includes(`${laptopName} · check code ${laptopCode}`), words);
  assert.ok(words.includes('It is not told. If you still have it, delete the identity on it.'), words);
  assert.ok(words.includes('it can still introduce itself as Ann Example to people who have never met your other devices'), words);
  await shot(ann.page, 'ann-remove-laptop-question');
  // The laptop sleeps while the removal is made, away from home: no link
  // carries the removal to it, and it hears of it from nobody.
  sleep(laptop);
  try {
    await core(ann, 'connection.disconnectAll');
    await question.getByTestId('confirm-confirm').click();
    await ann.page.getByRole('button', { name: 'Signers (1)' }).waitFor();
    await until('one signer in the first device\'s core', async () => ((await ownIdentity(ann)).signers ?? []).length === 1);
    await shot(ann.page, 'ann-laptop-removed');
  } finally {
    wake(laptop);
  }

  // The laptop dials on; the first device closes each dial after its hello.
  // Once that has gone on for a while, the laptop's card says so.
  const refused = laptop.page.getByTestId('identity-refused');
  await until('the suspicion on the laptop\'s card', async () => {
    if (await refused.isVisible()) return true;
    await core(laptop, 'connection.connect', [ann.uid, ann.uid]);
    await pause(DIAL_EVERY_MS);
    return false;
  }, 4 * SUSPICION_SPAN_MS);
  assert.equal(await refused.innerText(), REFUSED);
  assert.equal((await ownIdentity(laptop)).refusedByOwnDevices, true);
  assert.equal((await ownLinks(laptop, ann.uid)).length, 0, 'no link with the first device');
  assert.equal(await laptop.page.getByTestId('identity-removed').count(), 0, 'the laptop was told nothing');
  await shot(laptop.page, 'laptop-suspects-removal');

  // Add device asks first; Cancel opens no join window.
  const asked = laptop.page.getByTestId('confirm-dialog');
  await laptop.page.getByTestId('card-add-device').click();
  await asked.waitFor();
  assert.equal(await asked.getByRole('heading').innerText(), 'Act as Ann Example anyway?');
  assert.ok((await asked.innerText()).includes(REFUSED));
  await shot(laptop.page, 'laptop-add-device-asks');
  await asked.getByTestId('confirm-cancel').click();
  await asked.waitFor({ state: 'detached' });
  assert.equal(await laptop.page.getByTestId('join-window-badge').count(), 0);
  assert.ok(!(await ownIdentity(laptop)).joinMode, 'no join window opened');

  // Rename asks first; Cancel keeps the name.
  await laptopCard.getByTestId('identity-menu').click();
  await laptop.page.getByTestId('identity-rename').click();
  await laptop.page.getByTestId('identity-rename-input').fill('Ann Renamed');
  await laptop.page.getByTestId('identity-rename-input').press('Enter');
  await asked.waitFor();
  assert.ok((await asked.innerText()).includes(REFUSED));
  await shot(laptop.page, 'laptop-rename-asks');
  await asked.getByTestId('confirm-cancel').click();
  await asked.waitFor({ state: 'detached' });
  assert.equal(await laptopCard.getByTestId('identity-name').innerText(), 'Ann Example');
  await shot(laptop.page, 'laptop-nothing-changed');
});
