// The People page says the same as the rest of the page: its card and the
// identity editor beside it change together, and its presence dots follow the
// links that Settings → Connections lists.
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { toHex } from '../rpc/identifier';
import { appStore } from '../store/appStore';
import { useUiStore } from '../store/uiStore';
import { Deferred, hex, id, type FakeLink } from '../test/fakeBackend';
import { connect, contact, devMode, own, show } from '../test/viewHarness';
import { ContactDetails } from '../views/ContactDetails';
import { PeoplePage } from './PeoplePage';

const ANN = `identity-card-${hex(1).slice(0, 8)}`;

// Ann on this device (host 7) and on a second one (host 8, signer 11).
const twoDevices = {
  hash: hex(1), name: 'Ann',
  signers: [{ signerId: hex(10), name: 'laptop' }, { signerId: hex(11), name: 'phone' }],
  hosts: [{ hostId: hex(7), name: 'laptop', signerId: hex(10) }, { hostId: hex(8), name: 'phone', signerId: hex(11) }],
};
const oneDevice = { ...twoDevices, signers: twoDevices.signers.slice(0, 1), hosts: twoDevices.hosts.slice(0, 1) };
const listRow = (doc: typeof twoDevices) => ({ hash: id(1), name: doc.name, hosts: doc.hosts.map((h) => ({ ...h, hostId: id(h.hostId === hex(7) ? 7 : 8) })) });

function backend(connections: unknown[] = []): FakeLink {
  return connect({ contacts: [own(1, 'Ann'), contact(2, 'Bob'), contact(3, 'Cy')], localHid: hex(7) })
    .answer('identity.list', { data: [listRow(twoDevices)] })
    .answer('identity.get', { data: twoDevices })
    .answer('velk:identity.list', { data: [{ uid: id(1), privkey: true }] })
    .answer('velk:identity.contact.list', { data: [{ uid: id(2) }, { uid: id(3) }] })
    .answer('velk:connection.list', { data: connections })
    .answer('velk:host.get', { data: { hid: id(7) } })
    .answer('velk:identity.sign', { data: { uid: id(1), signerId: id(10), sign: new Uint8Array(64) } })
    .answer('directory.find', { data: [] })
    .answer('request.list', { data: [] });
}

function Aside() {
  const top = useUiStore((s) => s.aside.stack[s.aside.stack.length - 1]);
  return <aside data-testid="aside">{top ?? null}</aside>;
}

describe('the identity card and the editor beside it', () => {
  it('after "Remove signer" show one device together, while the core is still busy with the removal', async () => {
    devMode(true);
    const link = backend();
    show(<><PeoplePage /><Aside /></>);
    fireEvent.click(await screen.findByTestId(ANN));
    const panel = await screen.findByTestId('identity-editor');
    expect(screen.getByTestId(ANN).textContent).toContain('2 devices');
    fireEvent.click(within(panel).getByText('Signers (2)'));

    // From here on the backend holds the new document, while every call that
    // reaches the core waits behind the pushes the removal set off.
    link.answer('document.edit', { data: true })
      .answer('identity.list', { data: [listRow(oneDevice)] })
      .answer('identity.get', { data: oneDevice })
      .answer('velk:identity.list', 'never')
      .answer('velk:identity.contact.list', 'never')
      .answer('velk:host.get', 'never');
    const phone = within(panel).getAllByTestId('editor-signer')[1];
    fireEvent.click(within(phone).getByTitle('Remove signer'));
    await act(async () => { fireEvent.click(await screen.findByTestId('confirm-confirm')); });
    // The signal of the changed document, as sync and the store send it.
    act(() => appStore.getState().document.change());

    await waitFor(() => expect(within(panel).getByText('Signers (1)')).toBeTruthy());
    const card = screen.getByTestId(ANN);
    expect(card.textContent).toContain('1 device');
    expect(card.querySelectorAll('[data-status]')).toHaveLength(1);
    expect(within(panel).getAllByTestId('editor-host')).toHaveLength(1);
    devMode(false);
  });

  it('opens on the identity the card shows when the page\'s next read of the list answers before the editor\'s read', async () => {
    devMode(true);
    const link = backend();
    show(<><PeoplePage /><Aside /></>);
    const card = await screen.findByTestId(ANN);
    await waitFor(() => expect(card.textContent).toContain('2 devices'));

    // The editor's read starts; the core's "identity" signal (a device
    // joined) has the page read its list again, and that answers first.
    const [editors, pages] = [new Deferred(), new Deferred()];
    link.answer('identity.list', editors, pages, { data: [listRow(twoDevices)] });
    const listReads = () => link.ops().filter((op) => op === 'identity.list').length;
    const before = listReads();
    fireEvent.click(card);
    await waitFor(() => expect(listReads()).toBe(before + 1));
    await act(async () => { await appStore.getState().updateIdentity(); });
    await waitFor(() => expect(listReads()).toBe(before + 2));
    await act(async () => { pages.resolveData([listRow(twoDevices)]); });
    await act(async () => { editors.resolveData([listRow(twoDevices)]); });

    const panel = await screen.findByTestId('identity-editor');
    expect(within(panel).getByText('2 signers')).toBeTruthy();
    expect(screen.queryByText('Identity not found')).toBeNull();
    devMode(false);
  });
});

describe('presence on the People page', () => {
  // As after a restart: the links came up before the page subscribed, so no
  // "peer.online" signal was seen; Connections lists them.
  const links = [
    { cid: 1, luid: id(1), ruid: id(1), rhid: id(8), bytesIn: 900, bytesOut: 800 },
    { cid: 2, luid: id(1), ruid: id(2), rhid: id(20), bytesIn: 10, bytesOut: 10 },
  ];

  it('shows a device and a contact online exactly while Connections lists a link to them', async () => {
    const link = backend(links);
    show(<PeoplePage />);
    await act(async () => { await appStore.getState().connections.refresh(); });
    const card = await screen.findByTestId(ANN);
    const dots = () => [...screen.getByTestId(ANN).querySelectorAll('[data-status]')].map((d) => [d.getAttribute('data-status'), d.getAttribute('title')]);
    await waitFor(() => expect(dots()).toEqual([['self', 'laptop — This device'], ['online', 'phone — Online']]));
    expect(card.querySelector('[data-status="online"]')!.className).toBe('hostDot hostDotOnline');
    fireEvent.click(screen.getByTestId('contacts-toggle'));
    expect(screen.getAllByTestId('contact-view').map((r) => [r.textContent, r.querySelector('.online') !== null]))
      .toEqual([['Bob', true], ['Cy', false]]);

    // A "peer.online" seen earlier does not keep a device online once its
    // link is gone; the "connection" signal re-reads the list.
    act(() => appStore.setState({ peerHosts: new Set([hex(8)]), onlineStatus: { [hex(2)]: true } }));
    link.answer('velk:connection.list', { data: [] });
    await act(async () => { await appStore.getState().connections.refresh(); });
    await waitFor(() => expect(dots()).toEqual([['self', 'laptop — This device'], ['offline', 'phone — Offline']]));
    expect(screen.getAllByTestId('contact-view').map((r) => r.querySelector('.online') !== null)).toEqual([false, false]);
  });

  it('contact details say "online" from the same links', async () => {
    backend(links);
    await act(async () => { await appStore.getState().connections.refresh(); });
    show(<ContactDetails contact={contact(2, 'Bob')} />);
    expect((await screen.findByText('Bob')).parentElement!.textContent).toContain('online');
  });
});

describe('a contact added on another device of the owner\'s', () => {
  it('says in words what to do while its devices do not know this one, and not once it links here', async () => {
    const link = backend().answer('contact.learnt', { data: [id(2)] });
    show(<PeoplePage />);
    const note = await screen.findByTestId('contact-unknown-here');
    expect(note.textContent).toBe('Bob\'s devices don\'t know this device yet: Bob was added on another of your devices. '
      + 'To reach them from here, ask them to remove you, then add them again from this device (Add contact). '
      + 'Until then you reach them from your other devices.');
    expect(screen.getAllByTestId('contact-unknown-here')).toHaveLength(1);
    expect(toHex(link.calls.find((c) => c.op === 'contact.learnt')!.args[0] as string)).toBe(hex(1));

    link.answer('velk:connection.list', { data: [{ cid: 3, luid: id(1), ruid: id(2), rhid: id(20) }] });
    await act(async () => { await appStore.getState().connections.refresh(); });
    expect(screen.queryByTestId('contact-unknown-here')).toBeNull();
  });

  it('gives no such advice on a device removed from the identity: adding them again from it would fail too', async () => {
    backend().answer('contact.learnt', { data: [id(2)] })
      .answer('identity.list', { data: [{ ...listRow(twoDevices), removed: true }] });
    show(<PeoplePage />);
    await screen.findByTestId('identity-removed');
    fireEvent.click(screen.getByTestId('contacts-toggle'));
    expect(screen.getAllByTestId('contact-view')).toHaveLength(2);
    expect(screen.queryByTestId('contact-unknown-here')).toBeNull();
  });
});
