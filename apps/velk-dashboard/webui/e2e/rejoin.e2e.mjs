// A device removed from an identity, its requests, and joining the identity
// again. Ann's first device A and her laptop C (joined to Ann), Bob a
// contact of Ann's from before the join, Dave a contact the laptop makes.
// Each with a real backend and core (offline, on loopback) and a browser
// page of its own.
//
// A removes the laptop from Ann (the identity document's edit, as the
// editor sends it); the laptop is not told. Then, on the laptop: a request
// to Bob, whose core knows Ann by A alone and refuses it, is shown as
// refused with what that means and what to do; a request to Dave, which
// Dave's core keeps for him, is shown as on its way where Dave is offered
// again (Add contact); the laptop's own code is refused at once, with
// nothing sent. Dave accepts. Then the laptop deletes Ann and joins her
// again from A's code: it lists exactly the contacts A's documents list
// (Bob, not Dave, whom only the removed laptop had), says of Bob that his
// devices do not know it yet, and A refuses none of the laptop's entries as
// an invalid signature. One screenshot per step.
//
// Stand-ins, as in join-device.e2e.mjs: loopback addresses for the own
// hosts (giveLoopbackAddress), the joined laptop told where A listens
// (findEachOther), Ann and Bob befriended through their cores.
//
// VELK_E2E_BACKEND: the command line of the real backend (a JSON array).
import assert from 'node:assert/strict';
import {
  befriendThroughCore, closeModals, core, findEachOther, giveLoopbackAddress, hex, onboard, openScene, ownIdentity,
  plainBytes, shownInvite, typeCode, until, withoutCode,
} from './person.mjs';

const { shot, startPerson, run } = await openScene('rejoin');

/** The uids (hex, sorted) the person's core lists as contacts of `uid`. */
async function contactsOf(person, uid) {
  return (await core(person, 'identity.contact.list', [uid])).map((c) => hex(c.uid)).sort();
}

/**
 * `device` joins `first`'s identity from the join flow its page shows
 * (the onboarding's or the People page's): `first` opens a join window, the
 * device takes its text and types the code, `first` accepts, and the two
 * find each other.
 */
async function joinFrom(first, device) {
  await first.page.getByTestId('card-add-device').click();
  const code = await until('the join code', async () => {
    const shown = first.page.getByTestId('bundle-join-code');
    return (await shown.isVisible()) ? shown.innerText() : null;
  });
  const invite = await shownInvite(first.page);
  await device.page.getByTestId('join-bundle-paste').fill(withoutCode(invite));
  await typeCode(device.page, code);
  const prompt = first.page.getByTestId('join-request');
  await prompt.getByText('Add this device?').waitFor({ timeout: 120_000 });
  await prompt.getByTestId('join-request-accept').click();
  await prompt.waitFor({ state: 'hidden' });
  await closeModals(first.page);
  await device.page.getByRole('heading', { name: 'Device added' }).waitFor({ timeout: 120_000 });
  await device.page.getByTestId('join-continue-button').click();
  await closeModals(device.page);
  await findEachOther(device, first);
}

/**
 * How often `pattern` (global) occurs in a backend's log. A log joins the
 * backend's and the core's streams as they come, so a step compares counts
 * before and after it rather than reading from an offset.
 */
const countIn = (log, pattern) => (log.match(pattern) ?? []).length;

/** Opens Add contact on the person's card and pastes `text` into "Their code". */
async function pasteCode(person, text) {
  await closeModals(person.page);
  await person.page.getByTestId('card-add-contact').click();
  await person.page.getByTestId('add-contact-paste').fill(text);
}

/** The person's own contact code, from Add contact's "Your code". */
async function contactCode(person) {
  await person.page.getByTestId('card-add-contact').click();
  const code = await shownInvite(person.page);
  await closeModals(person.page);
  return code;
}

await run('a removed device and its requests, and joining again: passed', async () => {
  const [ann, laptop, bob, dave] = await Promise.all([
    startPerson('Ann Example'), startPerson('Laptop of Ann'), startPerson('Bob Example'), startPerson('Dave Example'),
  ]);
  await Promise.all([
    onboard(ann), onboard(bob), onboard(dave),
    (async () => {
      await laptop.page.goto(laptop.host.url);
      await laptop.page.getByTestId('link-existing-identity-button').click();
      await laptop.page.getByTestId('join-bundle-paste').waitFor();
    })(),
  ]);
  await Promise.all([giveLoopbackAddress(ann), giveLoopbackAddress(bob), giveLoopbackAddress(dave)]);
  await befriendThroughCore(ann, bob);
  await befriendThroughCore(bob, ann);
  const [bobsCode, davesCode] = [await contactCode(bob), await contactCode(dave)];

  // The laptop joins Ann and lists Bob.
  await joinFrom(ann, laptop);
  laptop.uid = ann.uid;
  laptop.card = laptop.page.locator('[data-testid^="identity-card-"]');
  await laptop.card.getByText('1 contact', { exact: true }).waitFor({ timeout: 120_000 });
  await shot(laptop.page, 'laptop-joined');

  // A removes the laptop from Ann; the laptop is not told. The links between
  // the two end first, so that the identity document's edit does not reach
  // the laptop before A's core refuses it (how a removed device may learn
  // of its removal is not this test's matter).
  const laptopSigner = (await ownIdentity(laptop)).signers.find((s) => s.privkey).signerId;
  await Promise.all([core(laptop, 'connection.disconnectAll'), core(ann, 'connection.disconnectAll')]);
  const removal = await ann.host.call('document.edit', [plainBytes(ann.uid), { hash: plainBytes(ann.uid) },
    { $pull: { signers: { signerId: plainBytes(laptopSigner) }, hosts: { signerId: plainBytes(laptopSigner) } } }]);
  assert.equal(removal.error, null, JSON.stringify(removal.error));
  await until('one signer in Ann\'s core', async () => ((await ownIdentity(ann)).signers ?? []).length === 1);
  await ann.card.getByText('1 device', { exact: true }).waitFor({ timeout: 60_000 });
  await shot(ann.page, 'ann-removed-the-laptop');
  assert.doesNotMatch(await laptop.card.innerText(), /removed/, 'the laptop was not told');

  // The laptop asks Bob. Bob's core knows Ann by A only and refuses; the
  // laptop's page says so where it shows the request, in plain words.
  await pasteCode(laptop, bobsCode);
  await laptop.page.getByText('Contact request sent to Bob Example').waitFor();
  const refused = laptop.page.getByTestId('sent-request-ended').filter({ hasText: 'Bob Example' });
  await refused.waitFor({ timeout: 120_000 });
  assert.match(await refused.innerText(), /Bob Example — refused/);
  assert.match(await refused.innerText(), /Bob Example's device knows Ann Example by your other devices, not by this one/);
  assert.match(await refused.innerText(), /If this device was removed from Ann Example, delete the identity here/);
  assert.match(laptop.log(), /Contact request rejected by remote core \(403\)/);
  await shot(laptop.page, 'laptop-request-to-bob-refused');

  // The laptop asks Dave, whose core keeps the request for him: on its way,
  // on the People page and in Add contact when Dave's code comes again.
  await pasteCode(laptop, davesCode);
  await dave.page.getByTestId('contact-request').getByText('Add this contact?').waitFor({ timeout: 120_000 });
  await laptop.page.getByTestId('sent-request').filter({ hasText: 'Dave Example' }).waitFor();
  await shot(laptop.page, 'laptop-request-to-dave-on-its-way');
  const sendsBefore = countIn(laptop.log(), /Friend request transport/g);
  await pasteCode(laptop, davesCode);
  const onItsWay = laptop.page.getByTestId('add-contact-on-its-way');
  await onItsWay.waitFor();
  assert.match(await onItsWay.innerText(), /Your request to Dave Example is on its way/);
  await shot(laptop.page, 'laptop-add-contact-dave-on-its-way');

  // The laptop's own code is refused at once; nothing is sent.
  const own = await shownInvite(laptop.page);
  await laptop.page.getByTestId('add-contact-paste').fill(own);
  const alert = laptop.page.getByTestId('add-contact').getByRole('alert');
  await alert.waitFor();
  assert.match(await alert.innerText(), /^That is your own code \(Ann Example\)/);
  await shot(laptop.page, 'laptop-own-code-refused');
  assert.equal(countIn(laptop.log(), /Friend request transport/g), sendsBefore, 'nothing more was sent');
  await closeModals(laptop.page);

  // Dave accepts; the laptop lists Bob and Dave, A only Bob.
  await dave.page.getByTestId('contact-request-accept').click();
  await until('Dave among the laptop\'s contacts of Ann', async () =>
    (await contactsOf(laptop, ann.uid)).includes(hex(dave.uid)), 120_000);
  await laptop.card.getByText('2 contacts', { exact: true }).waitFor({ timeout: 60_000 });
  await shot(laptop.page, 'laptop-lists-bob-and-dave');

  // The laptop deletes Ann, then joins her again from A's code.
  await laptop.card.getByTestId('identity-menu').click();
  await laptop.page.getByTestId('identity-delete').click();
  await laptop.page.getByRole('button', { name: 'Delete', exact: true }).click();
  // With no identity left, the laptop starts over as a new device would.
  await laptop.page.getByTestId('link-existing-identity-button').click();
  await laptop.page.getByTestId('join-bundle-paste').waitFor();
  await shot(laptop.page, 'laptop-deleted-ann');
  const refusedBefore = countIn(ann.log(), /invalid signature/g);
  await joinFrom(ann, laptop);
  await laptop.card.waitFor({ timeout: 120_000 });

  // The laptop lists exactly what A lists: Bob, with the note that his
  // devices do not know this one yet.
  const listed = await contactsOf(ann, ann.uid);
  assert.deepEqual(listed, [hex(bob.uid)]);
  await until('Bob among the laptop\'s contacts of Ann again', async () =>
    (await contactsOf(laptop, ann.uid)).includes(hex(bob.uid)), 120_000);
  await laptop.card.getByText('1 contact', { exact: true }).waitFor({ timeout: 60_000 });
  assert.deepEqual(await contactsOf(laptop, ann.uid), listed, 'the laptop lists what A lists');
  const note = laptop.page.getByTestId('contact-unknown-here');
  await note.waitFor({ timeout: 60_000 });
  assert.equal(await note.count(), 1, 'one note: Bob');
  assert.match(await note.innerText(), /^Bob Example's devices don't know this device yet: /);
  await laptop.page.getByTestId('contacts-toggle').click();
  await laptop.page.getByTestId('identity-contacts').getByText('Bob Example', { exact: true }).waitFor();
  assert.equal(await laptop.page.getByTestId('identity-contacts').getByText('Dave Example').count(), 0);
  assert.equal(await laptop.page.getByTestId('sent-requests').count(), 0, 'nothing of the deleted identity\'s requests');
  await shot(laptop.page, 'laptop-rejoined-lists-bob');

  // A takes what the laptop offers, in the order the laptop stored it, up to
  // a document the laptop writes now, and refuses none of it as an invalid
  // signature.
  const marker = 'written by the laptop after it joined again';
  const written = await laptop.host.call('document.add', [plainBytes(ann.uid), 'introduction',
    { uid: plainBytes(ann.uid), reason: marker, share: { self: true }, write: { '*': 'uid' } }]);
  assert.equal(written.error, null, JSON.stringify(written.error));
  await until('the laptop\'s new document on A', async () =>
    JSON.stringify((await ann.host.call('debug.ds.list', ['introduction'])).data ?? null).includes(marker), 120_000);
  assert.equal(countIn(ann.log(), /invalid signature/g), refusedBefore, 'A refused none of the laptop\'s entries');
  await shot(ann.page, 'ann-after-the-rejoin');
});
