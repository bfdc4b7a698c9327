// Two people, each with their own real dashboard backend and embedded core
// (offline: -n -b -l, an ephemeral port, its own socket) and their own
// browser page through their own test host: Ann shows an invite code, Bob
// pastes it and sends a contact request, Ann puts her prompt off with Escape
// and accepts the request on her People page (the prompt shows the check code
// Bob reads on his invite screen), and both People pages show the contact;
// Bob removes Ann, and she stays removed; Ann's Settings list the connection to Bob's core and the
// relay and DHT panel shows its state; an app that logs in to Ann's core is
// allowed through her prompt; the document inspector opens Ann's identity
// and shows its history. One screenshot per step in the artefacts folder.
//
// One thing stands in for what an offline core cannot have: each core's own
// host is given its loopback address (see giveLoopbackAddress in person.mjs).
//
// VELK_E2E_BACKEND: the command line of the real backend (a JSON array).
// VELK_E2E_APP_PROBE: velk-app-probe, the app of the approval step.
import assert from 'node:assert/strict';
import { decode } from 'cbor2';
import {
  closeModals, core, giveLoopbackAddress, hex, onboard, openScene, shownInvite, until,
} from './person.mjs';

// The backends say when their mirror runs a pass, which the removal step
// waits for.
process.env.VELK_MIRROR_LOG = '1';

const { shot, startPerson, startAppProbe, run } = await openScene('two-people');
// An app that logs in to a core and lists what it may see (velk-app-probe).
const appProbe = process.env.VELK_E2E_APP_PROBE ?? null;

/** Whether the person's People page lists `other` among the contacts. */
async function showsContact(person, other) {
  const { page } = person;
  const toggle = page.getByTestId('contacts-toggle');
  if ((await toggle.count()) === 0) return false;
  if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
  return page.getByTestId('identity-contacts').getByText(other.name, { exact: true }).isVisible();
}

await run('two people end-to-end: passed', async () => {
  const ann = await startPerson('Ann Example');
  const bob = await startPerson('Bob Example');
  await Promise.all([onboard(ann), onboard(bob)]);
  await shot(ann.page, 'ann-people');
  await shot(bob.page, 'bob-people');
  await giveLoopbackAddress(ann);
  await giveLoopbackAddress(bob);

  // Ann shows her invite code.
  await ann.page.getByTestId('card-add-contact').click();
  await ann.page.getByTestId('add-contact').waitFor();
  const invite = await shownInvite(ann.page);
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
  // Bob reads his own check code on his invite screen, for Ann to compare.
  await bob.page.getByTestId('card-add-contact').click();
  await bob.page.getByTestId('own-check-code-show').click();
  const bobsCode = (await bob.page.getByTestId('own-check-code').locator('b').innerText()).trim();
  assert.match(bobsCode, /^[A-Z2-7]{4}-[A-Z2-7]{4}$/);
  await bob.page.getByTestId('own-check-code').scrollIntoViewIfNeeded();
  await shot(bob.page, 'bob-own-check-code');
  await closeModals(bob.page);

  // The request reaches Ann, whose prompt asks her; she accepts.
  const prompt = ann.page.getByTestId('contact-request');
  await prompt.getByText('Add this contact?').waitFor();
  await prompt.getByText('Bob Example').first().waitFor();
  // The prompt shows the code of the key that signed the request: Bob's.
  assert.equal((await prompt.getByTestId('contact-request-fingerprint').innerText()).trim(), bobsCode);
  await shot(ann.page, 'ann-request-prompt');

  // Escape puts the request off (the desktop prompt is not a modal dialog);
  // it waits on her People page, where she accepts it.
  await ann.page.keyboard.press('Escape');
  await prompt.waitFor({ state: 'hidden' });
  await closeModals(ann.page);
  const pending = ann.page.getByTestId('pending-item').filter({ hasText: 'Bob Example' });
  await pending.waitFor();
  await shot(ann.page, 'ann-request-deferred');
  await pending.getByTestId('contact-acceptRequest').click();
  await pending.waitFor({ state: 'detached' });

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
    const probe = await startAppProbe(appProbe, ann);
    const prompt = ann.page.getByTestId('app-approval');
    await prompt.waitFor();
    await shot(ann.page, 'ann-app-approval');
    await ann.page.getByTestId('app-approve').click();
    assert.equal(await probe.ended, 0, probe.said());
    assert.match(probe.said(), /login: approved/);
    await prompt.waitFor({ state: 'detached' });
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


  // Bob removes Ann (renamed "Ann E." by now). She stays gone: after two
  // more mirror passes on his device (a pass runs only once the one before
  // it has ended) and after a reload of his page.
  const passes = () => (bob.log().match(/\[mirror\] pass\n/g) ?? []).length;
  const contactsShown = () => bob.page.getByTestId('contacts-toggle').count();
  await bob.page.getByTestId('identity-contacts').getByTitle(/^Remove Ann/).click();
  await bob.page.getByTestId('confirm-confirm').click();
  await until('Ann gone from Bob\'s People page', async () => (await contactsShown()) === 0);
  for (let i = 0; i < 2; i++) {
    const before = passes();
    await core(bob, 'identity.update', [bob.uid, { name: bob.name }]);
    await until('a mirror pass on Bob\'s device', () => passes() > before);
  }
  assert.ok(!(await core(bob, 'identity.contact.list', [bob.uid])).some((c) => hex(c.uid) === hex(ann.uid)),
    'Bob\'s core keeps Ann out');
  await bob.page.reload();
  await bob.card.waitFor();
  assert.equal(await contactsShown(), 0, 'Bob\'s page lists no contact');
  await shot(bob.page, 'bob-ann-removed');
});
