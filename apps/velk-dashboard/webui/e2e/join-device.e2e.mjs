// Joining a second device to an identity through the page. Two devices,
// each with its own real backend, core (offline, on loopback) and browser
// page: Ann's first device opens a join window ("Add device": a QR code and
// a 6-digit code); her new laptop, still in its onboarding, chooses "I
// already use this on another device", takes the join text and types the
// code (Ann's page, reloaded meanwhile, goes on counting the window down).
// A wrong code is refused first. Both devices show the same check code, Ann
// accepts on her first device, the laptop now acts as Ann, and both devices
// list two signers for her, each marking its own as "This device". Then Ann
// renames herself on the laptop, and her first device's page shows the new
// name without Refresh. Then Ann removes the laptop on her first device:
// only the laptop's signer offers removal, her core drops it, and the
// laptop's host goes with it (one device on her card, at the moment the
// editor beside it shows one signer). Bob, Ann's contact from before the
// join, is listed on the laptop too, with the words on what to do since his
// core does not know the laptop; and the laptop's dot on Ann's card is
// filled while Settings → Connections lists the link, also after a reload.
// One screenshot per step.
//
// Stand-ins, for what offline test cores cannot have:
// - Ann's own host is given its loopback address (giveLoopbackAddress).
// - The laptop cannot find Ann under Nearby (no local discovery) or in the
//   directory (none here). The join text is taken without its code, so the
//   laptop asks for the code and the person types it, as after those picks.
// - A joined device keeps no host of the identity's other devices until a
//   relay or the DHT names one: the laptop is told where Ann's first device
//   listens (findEachOther).
// - Ann and Bob become contacts through their cores (befriendThroughCore),
//   as an accepted contact request leaves them; two-people.e2e.mjs walks
//   that request through the pages.
//
// VELK_E2E_BACKEND: the command line of the real backend (a JSON array).
import assert from 'node:assert/strict';
import {
  acceptJoin, befriendThroughCore, closeModals, core, findEachOther, giveLoopbackAddress, hex, onboard, openJoinWindow,
  inviteBody, openScene, openSigners, ownIdentity, plainBytes, startJoining, thisDeviceCheckCode, typeCode, until,
  withoutCode,
} from './person.mjs';

const { shot, startPerson, run } = await openScene('join-device');

await run('joining a device end-to-end: passed', async () => {
  const [ann, laptop, bob] = await Promise.all([
    startPerson('Ann Example'), startPerson('Laptop of Ann'), startPerson('Bob Example'),
  ]);

  // Ann's first device has her identity, and Bob as a contact; the laptop is
  // new and chooses to sign in with another device.
  await Promise.all([
    onboard(ann),
    onboard(bob),
    startJoining(laptop),
  ]);
  await giveLoopbackAddress(ann);
  await giveLoopbackAddress(bob);
  await befriendThroughCore(ann, bob);
  await befriendThroughCore(bob, ann);
  await ann.card.getByText('1 contact', { exact: true }).waitFor({ timeout: 60_000 });
  await shot(ann.page, 'ann-contact-bob');
  await shot(laptop.page, 'laptop-join-chooser');

  // Ann opens a join window: "Add device" shows the QR code and the code.
  const { code, invite } = await openJoinWindow(ann);
  const body = inviteBody(invite);
  assert.equal(body.kind, 'join');
  assert.equal(body.code, code, 'the join text carries the window\'s code');
  assert.equal(hex(body.uid), hex(ann.uid));
  assert.match(Buffer.from(body.cert).toString('latin1'), /velk:\/\/127\.0\.0\.1:\d+/, 'the join text dials loopback only');
  await ann.page.getByTestId('join-window-badge').waitFor();
  await shot(ann.page, 'ann-join-window');

  // A reload does not start the window's count-down over: the badge goes on
  // counting to the window's end.
  const secondsLeft = async () => {
    const title = await ann.page.getByTestId('join-window-badge').getAttribute('title', { timeout: 30_000 });
    const [, m, s] = /closes in (\d+):(\d\d)/.exec(title ?? '') ?? [];
    return m === undefined ? null : Number(m) * 60 + Number(s);
  };
  const before = await until('a second of the window gone', async () => {
    const left = await secondsLeft();
    return left !== null && left < 600 ? left : null;
  });
  await ann.page.reload();
  const after = await until('the count-down after the reload', secondsLeft);
  assert.ok(after <= before, `after the reload ${after} s are left, before it ${before} s`);

  // The laptop takes the join text; it names Ann and asks for the code.
  await laptop.page.getByTestId('join-bundle-paste').fill(withoutCode(invite));
  await laptop.page.getByText('via the shared code').waitFor();
  assert.match(await laptop.page.getByText('via the shared code').innerText(), /Joining Ann Example via the shared code/);
  assert.ok(await laptop.page.getByTestId('join-send').isDisabled(), 'Join waits for six digits');

  // A wrong code is refused by Ann's core; the laptop says so.
  const wrong = code === '000000' ? '111111' : '000000';
  await typeCode(laptop.page, wrong);
  await laptop.page.getByText('The other device rejected the request').waitFor({ timeout: 120_000 });
  await shot(laptop.page, 'laptop-wrong-code');
  await laptop.page.getByTestId('join-retry-button').click();
  await laptop.page.getByTestId('join-bundle-paste').fill(withoutCode(invite));

  // The right code: the laptop waits and shows its check code.
  await typeCode(laptop.page, code);
  await shot(laptop.page, 'laptop-code-typed');
  const laptopCheck = laptop.page.getByTestId('join-own-fingerprint');
  await laptopCheck.waitFor();
  const checkCode = (await laptopCheck.locator('b').innerText()).trim();
  assert.ok(checkCode.length > 0, 'the laptop shows a check code');
  await shot(laptop.page, 'laptop-waiting');

  // Ann's prompt asks to add the device and shows the same check code.
  await ann.page.getByTestId('join-request').getByText('Add this device?').waitFor({ timeout: 120_000 });
  await shot(ann.page, 'ann-join-prompt');
  await acceptJoin(ann, checkCode);
  await ann.page.getByText('Device added to Ann Example').waitFor();
  await closeModals(ann.page);

  // The laptop now acts as Ann.
  await laptop.page.getByRole('heading', { name: 'Device added' }).waitFor({ timeout: 120_000 });
  await shot(laptop.page, 'laptop-device-added');
  await laptop.page.getByTestId('join-continue-button').click();
  const joined = await ownIdentity(laptop);
  assert.equal(hex(joined.uid), hex(ann.uid), 'the laptop holds Ann\'s identity');
  assert.equal((await core(laptop, 'identity.list')).filter((id) => id.privkey).length, 1, 'the temporary identity is gone');
  assert.doesNotMatch(laptop.log(), /identity\.remove: rpc error 404/, 'nothing asks to remove what the core already removed');

  // Until Ann's identity document arrives, the laptop's People page shows
  // her identity as its core has it.
  const waiting = laptop.page.locator('[data-testid^="identity-waiting-"]');
  await waiting.getByText('Waiting for this identity\'s details from your other device…').waitFor();
  assert.match(await waiting.innerText(), /Ann Example/);
  await shot(laptop.page, 'laptop-waiting-for-details');

  // The two devices find each other and the laptop gets Ann's identity
  // document, which its People page lists.
  await findEachOther(laptop, ann);
  const laptopCard = laptop.page.locator('[data-testid^="identity-card-"]');
  await laptopCard.waitFor({ timeout: 120_000 });
  assert.match(await laptopCard.innerText(), /Ann Example/);
  await waiting.waitFor({ state: 'detached' });
  await shot(laptop.page, 'laptop-people');

  // Bob, Ann's contact from before the join, reaches the laptop: its core
  // befriends him and its page lists him. His core knows Ann by her first
  // device only, so the laptop's page says what to do.
  await until('Bob among Ann\'s contacts on the laptop\'s core', async () =>
    (await core(laptop, 'identity.contact.list', [ann.uid])).some((c) => hex(c.uid) === hex(bob.uid)), 120_000);
  await laptopCard.getByText('1 contact', { exact: true }).waitFor({ timeout: 60_000 });
  await laptop.page.getByTestId('contacts-toggle').click();
  await laptop.page.getByTestId('identity-contacts').getByText('Bob Example', { exact: true }).waitFor();
  const note = laptop.page.getByTestId('contact-unknown-here');
  await note.waitFor({ timeout: 60_000 });
  assert.match(await note.innerText(), /^Bob Example's devices don't know this device yet: .*ask them to remove you, then add them again from this device \(Add contact\)/);
  await shot(laptop.page, 'laptop-contact-bob-from-ann');

  // Both devices list two signers for Ann, and her card two devices. Each
  // marks its own signer "This device": the laptop the one whose check code
  // it showed at the join, Ann's first device the other one.
  for (const device of [ann, laptop]) {
    await until(`two signers on ${device.name}'s core`, async () =>
      ((await ownIdentity(device)).signers ?? []).length === 2);
    await device.page.locator('[data-testid^="identity-card-"]').getByText('2 devices').waitFor({ timeout: 120_000 });
    assert.match(await openSigners(device), /Signers \(2\)/);
    await device.page.getByText('2 signers').waitFor();
    const marked = await thisDeviceCheckCode(device.page);
    if (device === laptop) assert.equal(marked, checkCode, 'the laptop marks the signer of its check code');
    else assert.notEqual(marked, checkCode, 'Ann\'s first device marks its own signer');
    await shot(device.page, `${device.name.split(' ')[0].toLowerCase()}-two-signers`);
  }

  // The laptop's dot on Ann's card is filled while her Settings →
  // Connections list the link to it; a reload, which misses every signal
  // sent before it, keeps it so.
  const laptopHost = hex((await core(laptop, 'host.get')).hid);
  const annCard = ann.page.locator('[data-testid^="identity-card-"]');
  const dots = async () => (await annCard.locator('[data-status]').evaluateAll((all) => all.map((d) => d.dataset.status))).sort();
  await until('the laptop online on Ann\'s card', async () => JSON.stringify(await dots()) === '["online","self"]');
  assert.ok((await core(ann, 'connection.list')).some((c) => hex(c.rhid) === laptopHost), 'Ann\'s core lists the link to the laptop');
  await ann.page.reload();
  await until('the laptop online on Ann\'s card after a reload', async () => JSON.stringify(await dots()) === '["online","self"]');
  await shot(ann.page, 'ann-laptop-online-after-reload');
  await ann.page.getByTestId('nav-settings').click();
  await ann.page.getByRole('tab', { name: 'Connections' }).click();
  await ann.page.getByTestId('connection-Ann Example').first().waitFor();
  await shot(ann.page, 'ann-connections');
  await ann.page.getByTestId('nav-people').click();
  await ann.page.locator('[data-testid^="identity-card-"]').click();
  await ann.page.getByTestId('identity-editor').waitFor();
  await ann.page.getByRole('button', { name: /^Signers \(/ }).click();

  // Ann renames herself on the laptop. Once the renamed document has reached
  // her first device, its page shows the new name within 5 s, without
  // Refresh; the laptop's Settings → Connections name her so too.
  await laptop.page.getByTestId('identity-edit-button').click();
  await laptop.page.getByTestId('identity-edit-name').fill('Ann Renamed');
  await laptop.page.getByTestId('identity-save-button').click();
  await until('the rename on Ann\'s first device', async () => {
    const { error, data } = await ann.host.call('identity.get', [plainBytes(ann.uid)]);
    return !error && data?.name === 'Ann Renamed';
  }, 120_000);
  await ann.page.getByTestId('identity-name').getByText('Ann Renamed', { exact: true }).waitFor({ timeout: 5_000 });
  await shot(ann.page, 'ann-renamed-on-the-laptop');
  await laptop.page.getByTestId('nav-settings').click();
  await laptop.page.getByRole('tab', { name: 'Connections' }).click();
  await laptop.page.getByTestId('connection-Ann Renamed').waitFor({ timeout: 60_000 });
  await shot(laptop.page, 'laptop-connections-renamed');
  await laptop.page.getByTestId('nav-people').click();

  // On her first device Ann removes the laptop. Her own signer offers no
  // removal; the laptop's asks first.
  const rows = ann.page.getByTestId('editor-signer');
  const own = rows.filter({ hasText: 'This device' });
  const other = rows.filter({ hasNotText: 'This device' });
  assert.equal(await own.getByTitle('Remove signer').count(), 0, 'this device\'s own signer cannot be removed');
  await other.hover();
  await other.getByTitle('Remove signer').click();
  await ann.page.getByTestId('confirm-dialog').waitFor();
  await shot(ann.page, 'ann-remove-laptop-question');
  await ann.page.getByTestId('confirm-confirm').click();
  // The card changes with the editor beside it, in the same update.
  await ann.page.getByRole('button', { name: 'Signers (1)' }).waitFor();
  assert.match(await ann.page.locator('[data-testid^="identity-card-"]').innerText(), /\b1 device\b/,
    'the card counts one device as soon as the editor lists one signer');
  await shot(ann.page, 'ann-card-and-editor-together');
  await until('one signer in Ann\'s core', async () => ((await ownIdentity(ann)).signers ?? []).length === 1);
  assert.match(await rows.innerText(), /This device/);
  assert.equal(await ann.page.getByTitle('Remove signer').count(), 0, 'an identity\'s one signer cannot be removed');
  await shot(ann.page, 'ann-laptop-removed');

  // The laptop's host left with its signer: Ann's card counts one device,
  // also after a reload, and her core no longer lists the laptop's host.
  const card = ann.page.locator('[data-testid^="identity-card-"]');
  await card.getByText('1 device', { exact: true }).waitFor({ timeout: 60_000 });
  await shot(ann.page, 'ann-one-device');
  await until('the laptop\'s host gone from Ann\'s core', async () =>
    !((await ownIdentity(ann)).hosts ?? []).some((h) => hex(h.hostId ?? h.host_id) === laptopHost));
  await ann.page.reload();
  await card.getByText('1 device', { exact: true }).waitFor({ timeout: 60_000 });
  await shot(ann.page, 'ann-one-device-after-reload');
});
