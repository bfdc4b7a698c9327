import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { encode } from 'cbor2';
import { describe, expect, it } from 'vitest';
import { toHex } from '../rpc/identifier';
import { appStore } from '../store/appStore';
import { ERR, hex, id, type FakeLink } from '../test/fakeBackend';
import { confirmYes, connect, contact, devMode, linkedTo, own, OUTCOMES, show, toasts } from '../test/viewHarness';
import { encodeInvite } from '../views/invite';
import { NAME_TOO_LONG } from '../store/names';
import { NAME_CASES } from '../test/nameCases';
import { PeoplePage } from './PeoplePage';

const ANN = `identity-card-${hex(1).slice(0, 8)}`;

function backend(extra: Partial<Parameters<typeof appStore.setState>[0]> = {}): FakeLink {
  return connect({
    contacts: [own(1, 'Ann'), contact(2, 'Bob'), contact(3, 'Cy'), contact(4, '')],
    ...linkedTo(3),
    localHid: hex(7),
    ...extra,
  })
    .answer('identity.list', { data: [{ hash: id(1), name: 'Ann', hosts: [{ hostId: id(7), name: 'laptop' }, { name: 'old' }] }, { hash: id(9), name: 'Ghost', hosts: [] }] })
    .answer('velk:identity.list', { data: [{ uid: id(1), privkey: true }] })
    .answer('velk:identity.contact.list', { data: [{ uid: id(2) }, { uid: id(3) }, { uid: id(4) }] })
    .answer('directory.status', { data: { connected: true } })
    .answer('directory.find', { data: [] })
    .answer('request.list', { data: [] })
    .answer('velk:identity.contact.request.sent', { data: [] })
    .answer('velk:nearby.list', { data: [] })
    .answer('velk:identity.export', { err: ERR });
}

async function page(link = backend()) {
  show(<PeoplePage />);
  await screen.findByTestId(ANN);
  await waitFor(() => expect(link.calls.filter((c) => c.op === 'directory.find')).toHaveLength(1));
  return link;
}

async function menu(item: string) {
  await act(async () => { fireEvent.click(within(screen.getByTestId(ANN)).getByTestId('identity-menu')); });
  await act(async () => { fireEvent.click(screen.getByRole('menuitem', { name: new RegExp(item) })); });
}

const hexArgs = (link: FakeLink, op: string) => link.calls.find((c) => c.op === op)?.args.map((a) => toHex(a as string));

describe('people page', () => {
  it('shows only the owner\'s identities, their devices by reachability and their contacts online first', async () => {
    await page();
    expect(screen.queryByText('Ghost')).toBeNull();
    const card = screen.getByTestId(ANN);
    expect(card.textContent).toContain('2 devices');
    expect([...card.querySelectorAll('[data-status]')].map((d) => [d.getAttribute('data-status'), d.getAttribute('title')]))
      .toEqual([['self', 'laptop — This device'], ['offline', 'old — Offline']]);
    expect([...card.querySelectorAll('[data-status]')].map((d) => d.className)).toEqual(['hostDot hostDotSelf', 'hostDot hostDotOffline']);
    expect(card.textContent).toContain('3 contacts');
    fireEvent.click(screen.getByTestId('contacts-toggle'));
    expect(screen.getAllByTestId('contact-view').map((r) => r.textContent)).toEqual(['Cy', 'Bob', 'Unknown']);
    expect(screen.queryByPlaceholderText('Filter contacts...')).toBeNull();
  });

  it('follows a change made on another device without Refresh', async () => {
    const link = await page();
    link.answer('identity.list', { data: [{ hash: id(1), name: 'Ann Renamed', hosts: [{ hostId: id(7), name: 'laptop' }] }] });
    // The renamed document arrives through sync, as a document change.
    act(() => appStore.getState().document.change());
    await waitFor(() => expect(screen.getByTestId('identity-name').textContent).toBe('Ann Renamed'));
    expect(screen.getByTestId(ANN).textContent).toContain('1 device');
  });

  it('filters a long contact list by name, ignoring case', async () => {
    const many = Array.from({ length: 11 }, (_, i) => contact(20 + i, `Person ${i}`));
    const link = backend({ contacts: [own(1, 'Ann'), ...many] });
    link.answer('velk:identity.contact.list', { data: many.map((c) => ({ uid: c.uid })) });
    await page(link);
    fireEvent.click(screen.getByTestId('contacts-toggle'));
    fireEvent.change(screen.getByPlaceholderText('Filter contacts...'), { target: { value: 'PERSON 1' } });
    expect(screen.getAllByTestId('contact-view').map((r) => r.textContent)).toEqual(['Person 1', 'Person 10']);
    fireEvent.change(screen.getByPlaceholderText('Filter contacts...'), { target: { value: 'zz' } });
    expect(screen.getByText('No matches')).toBeTruthy();
  });

  it('shows pending requests under their identity', async () => {
    const link = backend();
    link.answer('request.list', { data: [
      { hash: id(30), luid: id(1), ruid: id(5), kind: 'join', status: 'pending' },
      { hash: id(31), luid: id(1), ruid: id(6), kind: 'contact', status: 'pending', name: 'Dee' },
      { hash: id(32), luid: id(1), ruid: id(6), kind: 'contact', status: 'accepted', name: 'Old' },
    ] });
    await page(link);
    expect((await screen.findAllByTestId('pending-item')).map((i) => i.textContent)).toEqual([
      expect.stringContaining('A deviceWants to sign in · check code ?'),
      expect.stringContaining('DeeContact request'),
    ]);
    expect(screen.getByTestId('pending-requests').textContent).toContain('2 pending requests');
  });

  it('publishing to a directory out of reach says so at once, without waiting for the call', async () => {
    const link = await page();
    link.answer('directory.status', { data: { connected: false } }).answer('directory.publish', 'never');
    await menu('Publish to directory');
    await waitFor(() => expect(toasts()).toEqual(['error: Publish failed: Directory not reachable from this device.']));
    expect(screen.queryByTestId('identity-published')).toBeNull();
    expect(link.ops()).not.toContain('directory.publish');
  });

  describe.each(OUTCOMES)('an action whose call ends in $name', ({ answer, ok }) => {
    it('publish: toast and globe only on success', async () => {
      const link = await page();
      link.answer('directory.publish', answer(true));
      await menu('Publish to directory');
      await waitFor(() => expect(toasts()).toHaveLength(1));
      expect(toasts()[0]).toMatch(ok ? /^success: Ann published to the directory$/ : /^error: Publish failed/);
      expect(screen.queryByTestId('identity-published') !== null).toBe(ok);
    });

    it('close join window: "Join window closed" only on success', async () => {
      const link = await page(backend({ joinMode: { ...appStore.getState().joinMode, activeIdentity: hex(1), code: '123456' } }));
      link.answer('joinWindow.close', answer(true));
      await menu('Close join window');
      await waitFor(() => expect(toasts()).toHaveLength(1));
      expect(toasts()[0]).toMatch(ok ? /^success: Join window closed$/ : /^error: Could not close the join window/);
      expect(screen.queryByTestId('join-window-badge') === null).toBe(ok);
    });

    it('delete identity goes to the core\'s identity.remove after confirming', async () => {
      const link = await page();
      link.answer('velk:identity.remove', answer(true));
      act(() => appStore.getState().sentRequest.noteEnded(true, { luid: id(1).bytes, ruid: id(2).bytes, name: 'Bob' }));
      await menu('Delete identity');
      expect(screen.getByText('Delete "Ann" and its keys from this device? This cannot be undone.')).toBeTruthy();
      await act(async () => confirmYes());
      await waitFor(() => expect(link.calls.some((c) => c.op === 'identity.remove')).toBe(true));
      expect(hexArgs(link, 'identity.remove')).toEqual([hex(1)]);
      expect(link.calls.some((c) => c.op === 'identity.delete')).toBe(false);
      await waitFor(() => expect(toasts().some((t) => t.startsWith('error: Delete failed'))).toBe(!ok));
      // A deleted identity's answers are not shown again should it be joined here later.
      expect(appStore.getState().sentRequest.ended).toHaveLength(ok ? 0 : 1);
    });

    it('rename sends the new name and reports a refusal', async () => {
      const link = await page();
      link.answer('document.edit', answer(true));
      await menu('Rename');
      const input = screen.getByTestId('identity-rename-input');
      fireEvent.change(input, { target: { value: ' Annie ' } });
      await act(async () => { fireEvent.keyDown(input, { key: 'Enter' }); });
      expect(link.calls.find((c) => c.op === 'document.edit')?.args[2]).toEqual({ $set: { name: 'Annie' } });
      await waitFor(() => expect(toasts().some((t) => t.startsWith('error: Rename failed'))).toBe(!ok));
    });

    it('remove contact asks, then removes it through the backend on every device of the owner', async () => {
      const link = await page();
      link.answer('contact.remove', answer(true));
      fireEvent.click(screen.getByTestId('contacts-toggle'));
      await act(async () => { fireEvent.click(screen.getByTitle('Remove Bob')); });
      await act(async () => confirmYes());
      await waitFor(() => expect(hexArgs(link, 'contact.remove')).toEqual([hex(2)]));
      expect(link.calls.some((c) => c.op === 'identity.remove')).toBe(false);
      await waitFor(() => expect(toasts().some((t) => t.startsWith('error: Failed to remove contact'))).toBe(!ok));
    });
  });

  describe.each(NAME_CASES)('a name of %s', (_n, name, sent) => {
    it('is renamed to only within the limit; past it the field stays with the limit in words', async () => {
      const link = await page();
      link.answer('document.edit', { data: true });
      await menu('Rename');
      const input = screen.getByTestId('identity-rename-input');
      fireEvent.change(input, { target: { value: name } });
      expect(screen.queryByTestId('name-too-long')?.textContent ?? null).toBe(sent ? null : NAME_TOO_LONG);
      await act(async () => { fireEvent.keyDown(input, { key: 'Enter' }); });
      await act(async () => { fireEvent.blur(input); });
      expect(link.calls.some((c) => c.op === 'document.edit')).toBe(sent);
      expect(screen.queryByTestId('identity-rename-input') === null).toBe(sent);
    });

    it('is a new identity\'s name only within the limit', async () => {
      const link = await page();
      link.answer('identity.create', { data: { uid: id(5), hash: id(5) } });
      fireEvent.click(screen.getByTestId('people-menu'));
      fireEvent.click(screen.getByRole('menuitem', { name: 'Create Identity' }));
      fireEvent.change(screen.getByTestId('identity-name-input'), { target: { value: name } });
      expect((screen.getByTestId('identity-create-submit') as HTMLButtonElement).disabled).toBe(!sent);
      expect(screen.queryByTestId('name-too-long')?.textContent ?? null).toBe(sent ? null : NAME_TOO_LONG);
      await act(async () => { fireEvent.submit(screen.getByTestId('identity-name-input')); });
      expect(link.calls.some((c) => c.op === 'identity.create')).toBe(sent);
    });
  });

  // One made longer elsewhere (another device, an older version) still
  // shows whole in its tooltip, ellipsised on the card beside its menu.
  it('a long name keeps its card\'s menu: it is cut short with the whole in its tooltip', async () => {
    const long = 'Ann '.repeat(75);
    await page(backend().answer('identity.list', { data: [{ hash: id(1), name: long, hosts: [] }] }));
    const name = screen.getByTestId('identity-name');
    expect(name.getAttribute('title')).toBe(long);
    expect(name.className).toBe('nameText');
    await menu('Rename');
    expect(screen.getByTestId('identity-rename-input')).toBeTruthy();
  });

  it('renaming to the same name or blanks sends nothing; Escape keeps the name', async () => {
    const link = await page();
    for (const [value, key] of [['Ann', 'Enter'], ['   ', 'Enter'], ['Other', 'Escape']]) {
      await menu('Rename');
      fireEvent.change(screen.getByTestId('identity-rename-input'), { target: { value } });
      await act(async () => { fireEvent.keyDown(screen.getByTestId('identity-rename-input'), { key }); });
    }
    expect(link.calls.some((c) => c.op === 'document.edit')).toBe(false);
    expect(screen.getByTestId('identity-name').textContent).toBe('Ann');
  });

  it('a device removed from an identity says so on its card, and Add device and Rename fail at once with those words', async () => {
    const words = 'This device was removed from Ann and can no longer act for it.';
    const link = backend().answer('identity.list', { data: [{ hash: id(1), name: 'Ann', hosts: [], removed: true }] });
    await page(link);
    expect(screen.getByTestId('identity-removed').textContent).toBe(words);
    fireEvent.click(screen.getByTestId('card-add-device'));
    await menu('Rename');
    fireEvent.change(screen.getByTestId('identity-rename-input'), { target: { value: 'Ann Elsewhere' } });
    await act(async () => { fireEvent.keyDown(screen.getByTestId('identity-rename-input'), { key: 'Enter' }); });
    expect(toasts()).toEqual([`error: ${words}`, `error: ${words}`]);
    expect(link.calls.some((c) => c.op === 'joinWindow.open' || c.op === 'document.edit')).toBe(false);
  });

  describe('when every other device of the identity refuses this one', () => {
    const words = 'Your other devices are refusing this device. If it was removed from Ann, delete the identity here.';
    const refused = (removed = false) => {
      const link = backend({ contacts: [own(1, 'Ann', { refusedByOwnDevices: true }), contact(2, 'Bob'), contact(3, 'Cy'), contact(4, '')] });
      if (removed) link.answer('identity.list', { data: [{ hash: id(1), name: 'Ann', hosts: [], removed: true }] });
      return link.answer('request.list', { data: [{ hash: id(30), luid: id(1), ruid: id(5), kind: 'join', status: 'pending' }] })
        .answer('joinWindow.open', { data: { code: '123456' } }).answer('document.edit', { data: true }).answer('request.accept', { data: true });
    };

    it('its card says so as a suspicion; without the core\'s word, or once the removal is known, it does not', async () => {
      await page(refused());
      expect(screen.getByTestId('identity-refused').textContent).toBe(words);
    });

    it.each([
      ['the core says nothing of it', () => backend(), 'identity-refused', false],
      ['the removal has reached this device', () => refused(true), 'identity-removed', true],
    ])('no suspicion shown when %s', async (_n, link, shown, present) => {
      await page(link());
      expect(screen.queryByTestId('identity-refused')).toBeNull();
      expect(screen.queryByTestId(shown) !== null).toBe(present);
    });

    const click = (element: HTMLElement) => act(async () => { fireEvent.click(element); });
    const actions: [string, () => Promise<void>, (link: FakeLink) => boolean][] = [
      ['Add device', () => click(screen.getByTestId('card-add-device')), (l) => l.ops().includes('joinWindow.open')],
      ['Add contact', () => click(screen.getByTestId('card-add-contact')), () => screen.queryByTestId('add-contact') !== null],
      ['Rename', async () => {
        await menu('Rename');
        fireEvent.change(screen.getByTestId('identity-rename-input'), { target: { value: 'Annie' } });
        await act(async () => { fireEvent.keyDown(screen.getByTestId('identity-rename-input'), { key: 'Enter' }); });
      }, (l) => l.ops().includes('document.edit')],
      ['accepting a device that asks to join', async () => click(within(await screen.findByTestId('pending-item')).getByText('Accept')),
        (l) => l.ops().includes('request.accept')],
    ];
    it.each(actions)('%s asks first: Cancel stops it, "Go on anyway" goes on', async (_n, start, went) => {
      const link = await page(refused());
      await start();
      const question = await screen.findByTestId('confirm-dialog');
      expect(within(question).getByRole('heading').textContent).toBe('Act as Ann anyway?');
      expect(question.textContent).toContain(words);
      await act(async () => { fireEvent.click(within(question).getByTestId('confirm-cancel')); });
      expect(went(link)).toBe(false);
      await act(start);
      await screen.findByTestId('confirm-dialog');
      await act(async () => confirmYes());
      await waitFor(() => expect(went(link)).toBe(true));
    });
  });

  it('a failed create keeps the form and the typed name, and shows the error', async () => {
    const link = await page();
    link.answer('identity.create', { err: { code: 500, msg: 'no space' } });
    fireEvent.click(screen.getByTestId('people-menu'));
    fireEvent.click(screen.getByTestId('identity-create'));
    fireEvent.change(screen.getByTestId('identity-name-input'), { target: { value: 'Work' } });
    await act(async () => { fireEvent.click(screen.getByTestId('identity-create-submit')); });
    expect(screen.getByRole('alert').textContent).toBe('no space');
    expect((screen.getByTestId('identity-name-input') as HTMLInputElement).value).toBe('Work');
  });

  it('deleting asks first; declining sends nothing', async () => {
    const link = await page();
    await menu('Delete identity');
    await act(async () => { (await import('../store/uiStore')).uiStore.getState().confirm._resolve(false); });
    expect(link.calls.some((c) => c.op === 'identity.remove')).toBe(false);
  });

  it('right after a join shows the joined identity as waiting for its document until it arrives', async () => {
    localStorage.setItem('velk.joinTempUids', JSON.stringify([hex(6)]));
    const link = backend({ contacts: [own(5, 'Joined'), own(6, 'device')] })
      .answer('identity.list', { data: [] })
      .answer('velk:identity.list', { data: [{ uid: id(5), name: 'Joined', privkey: true }, { uid: id(6), name: 'device', privkey: true }] });
    show(<PeoplePage />);
    const waiting = await screen.findByTestId(`identity-waiting-${hex(5).slice(0, 8)}`);
    expect(waiting.textContent).toBe('JoinedWaiting for this identity\'s details from your other device…');
    expect(screen.queryByText('No identities yet')).toBeNull();
    expect(screen.queryByTestId(`identity-waiting-${hex(6).slice(0, 8)}`)).toBeNull();

    link.answer('identity.list', { data: [{ hash: id(5), name: 'Joined', hosts: [] }] });
    act(() => appStore.getState().document.change());
    await screen.findByTestId(`identity-card-${hex(5).slice(0, 8)}`);
    expect(screen.queryByTestId(`identity-waiting-${hex(5).slice(0, 8)}`)).toBeNull();
  });

  it('opens the identity editor from the card only in developer mode', async () => {
    devMode(false);
    await page();
    fireEvent.click(screen.getByTestId(ANN));
    const { uiStore } = await import('../store/uiStore');
    expect(uiStore.getState().aside.stack).toHaveLength(0);
    act(() => devMode(true));
  });
});

describe('requests the owner sent', () => {
  const onItsWay = (ruid: number, name: string) => ({ luid: id(1), ruid: id(ruid), name, kind: 'contact', created: 1, updated: 1 });

  it('shows those on their way under their identity, and a refusal in plain words until it is dismissed', async () => {
    await page(backend().answer('velk:identity.contact.request.sent', { data: [onItsWay(5, 'Dave'), { ...onItsWay(6, 'Eve'), luid: id(9) }] }));
    await act(async () => { await appStore.getState().sentRequest.refresh(); });
    expect(screen.getAllByTestId('sent-request').map((r) => r.textContent)).toEqual(['DaveRequest on its way · waiting for Dave to accept']);

    act(() => appStore.getState().sentRequest.noteEnded(false,
      { luid: id(1).bytes, ruid: id(2).bytes, name: 'Bob', code: 403, msg: 'Identity known with other signers' }));
    const refused = await screen.findByTestId('sent-request-ended');
    expect(refused.textContent).toContain('Bob — refused');
    expect(refused.textContent).toContain('Bob\'s device knows Ann by your other devices, not by this one');
    expect(refused.textContent).toContain('If this device was removed from Ann, delete the identity here.');
    fireEvent.click(within(refused).getByTitle('Dismiss'));
    expect(screen.queryByTestId('sent-request-ended')).toBeNull();
  });
});

describe('add contact from the People page', () => {
  const cert = encode({ data: encode({ uid: id(8).bytes, name: 'Bob', signers: [], hosts: [{ host_id: id(9).bytes, transports: ['tcp://127.0.0.1:1'] }] }) });
  const invite = (kind: 'contact' | 'join') => encodeInvite({ kind, name: 'Bob', uid: id(8).bytes, cert });

  it.each([
    ['not an invite', 'hello', 'Not a valid Velk code.'],
    ['a join invite', invite('join'), 'That code is for signing in a new device — use “Sign in with another device” instead.'],
    ['an invite without a transport', encodeInvite({ kind: 'contact', name: 'Bob', uid: id(8).bytes, cert: encode({ data: encode({ hosts: [] }) }) }),
      'This invite carries no reachable address — ask them to share a new one once their device shows a relay connection.'],
  ])('refuses %s and sends nothing', async (_n, text, message) => {
    const link = await page();
    fireEvent.click(screen.getByTestId('card-add-contact'));
    fireEvent.change(screen.getByTestId('add-contact-paste'), { target: { value: text } });
    expect((await screen.findByRole('alert')).textContent).toBe(message);
    expect(link.calls.some((c) => c.op === 'identity.contact.request.send')).toBe(false);
  });

  it('refuses the own identity\'s code at once and sends nothing', async () => {
    const link = await page();
    const mine = encodeInvite({ kind: 'contact', name: 'Ann', uid: id(1).bytes, cert });
    fireEvent.click(screen.getByTestId('card-add-contact'));
    fireEvent.change(screen.getByTestId('add-contact-paste'), { target: { value: mine } });
    expect((await screen.findByRole('alert')).textContent)
      .toBe('That is your own code (Ann) — send it to the person you want to add, and paste their code here.');
    expect(link.calls.some((c) => c.op === 'identity.contact.request.send')).toBe(false);
  });

  it('says a request to them is on its way where the person is offered again, and sends again only when asked', async () => {
    const link = backend()
      .answer('velk:identity.contact.request.sent', { data: [{ luid: id(1), ruid: id(8), name: 'Bob', kind: 'contact' }, { luid: id(1), ruid: id(12), name: 'Dee', kind: 'contact' }] })
      .answer('velk:nearby.list', { data: [{ type: 'x', name: 'Dee', ruid: id(12), rhid: id(13) }] })
      .answer('velk:identity.contact.request.send', { data: true });
    await page(link);
    await act(async () => { await appStore.getState().sentRequest.refresh(); });
    fireEvent.click(screen.getByTestId('card-add-contact'));
    const nearby = await screen.findByTestId('add-contact-nearby');
    expect(nearby.textContent).toBe('DeeRequest on its way');
    await act(async () => { fireEvent.change(screen.getByTestId('add-contact-paste'), { target: { value: invite('contact') } }); });
    const note = screen.getByTestId('add-contact-on-its-way');
    expect(note.textContent).toContain('Your request to Bob is on its way');
    expect(link.calls.some((c) => c.op === 'identity.contact.request.send')).toBe(false);
    await act(async () => { fireEvent.click(within(note).getByText('Send again')); });
    expect(link.calls.filter((c) => c.op === 'identity.contact.request.send')).toHaveLength(1);
    expect(toasts()).toEqual(['success: Contact request sent to Bob']);
  });

  it.each(OUTCOMES.filter((o) => o.name !== 'false'))('an invite request that ends in $name', async ({ answer, ok }) => {
    const link = await page();
    link.answer('velk:identity.contact.request.send', answer(true));
    fireEvent.click(screen.getByTestId('card-add-contact'));
    await act(async () => { fireEvent.change(screen.getByTestId('add-contact-paste'), { target: { value: invite('contact') } }); });
    const call = link.calls.find((c) => c.op === 'identity.contact.request.send');
    expect(toHex(call?.args[0] as string)).toBe(hex(1));
    expect(call?.args[2]).toEqual(encode({ type: 'contact' }));
    await waitFor(() => expect(toasts()).toHaveLength(1));
    expect(toasts()[0]).toBe(ok ? 'success: Contact request sent to Bob' : 'error: boom');
    expect(screen.queryByTestId('add-contact') === null).toBe(ok);
  });

  it.each(OUTCOMES)('a nearby request that ends in $name is marked sent only on success', async ({ answer, ok }) => {
    const link = backend();
    link.answer('velk:nearby.list', { data: [{ type: 'x', name: 'Dee', ruid: id(12), rhid: id(13) }, { type: 'x', name: 'Self', ruid: id(1), rhid: id(13) }] })
      .answer('velk:nearby.contactRequest', answer(true));
    await page(link);
    fireEvent.click(screen.getByTestId('card-add-contact'));
    const row = await screen.findByTestId('add-contact-nearby');
    expect(screen.getAllByTestId('add-contact-nearby')).toHaveLength(1);
    await act(async () => { fireEvent.click(within(row).getByText('Send request')); });
    expect(row.textContent?.includes('Request sent ✓')).toBe(ok);
    expect(toasts().some((t) => t.startsWith('error:'))).toBe(!ok);
  });

  it('lists each device of one identity nearby apart, by its check code', async () => {
    const link = backend();
    link.answer('velk:nearby.list', { data: [
      { type: 'local', name: 'Dee', ruid: id(12), rhid: id(13), fingerprint: 'AAAA-BBBB' },
      { type: 'local', name: 'Dee', ruid: id(12), rhid: id(14), fingerprint: 'CCCC-DDDD' },
    ] });
    await page(link);
    fireEvent.click(screen.getByTestId('card-add-contact'));
    await waitFor(() => expect(screen.getAllByTestId('add-contact-nearby')).toHaveLength(2));
    expect(screen.getAllByTestId('add-contact-nearby').map((r) => within(r).getByTestId('nearby-check-code').textContent))
      .toEqual(['AAAA-BBBB', 'CCCC-DDDD']);
  });

  it.each(OUTCOMES)('a directory request that ends in $name is marked sent only on success', async ({ answer, ok }) => {
    const link = await page();
    link.answer('directory.find', { data: [{ uid: id(1), name: 'Ann' }, { uid: id(14), name: 'Eve', cert: new Uint8Array([1]) }] })
      .answer('directory.friendRequest', answer(true));
    fireEvent.click(screen.getByTestId('card-add-contact'));
    fireEvent.change(screen.getByTestId('add-contact-query'), { target: { value: 'e' } });
    await act(async () => { fireEvent.keyDown(screen.getByTestId('add-contact-query'), { key: 'Enter' }); });
    const rows = await screen.findAllByTestId('add-contact-directory-entry');
    expect(rows.map((r) => r.textContent)).toEqual([expect.stringContaining('Eve')]);
    await act(async () => { fireEvent.click(within(rows[0]).getByText('Send request')); });
    expect(rows[0].textContent?.includes('Request sent ✓')).toBe(ok);
  });
});
