import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { toHex } from '../rpc/identifier';
import { appStore } from '../store/appStore';
import { uiStore } from '../store/uiStore';
import { ERR, hex, id } from '../test/fakeBackend';
import { confirmYes, connect, contact, devMode, linkedTo, own, OUTCOMES, show, toasts } from '../test/viewHarness';
import { ContactDetails } from './ContactDetails';
import { IcePanel, isStale, isWedged } from './IcePanel';
import { IntroduceModal, IntroductionsSection } from './Introductions';
import { canScanQr } from './qrScan';
import { resetSchemaCacheForTests, SchemaExplorer } from './SchemaExplorer';

afterEach(() => resetSchemaCacheForTests());

describe('contact details', () => {
  it('shows name, presence and, in developer mode, signers and hosts', async () => {
    devMode(true);
    connect(linkedTo(2))
      .answer('velk:identity.get', { data: { signers: [{ name: '', signerId: id(9) }], hosts: [{ role: '', transports: ['tcp://127.0.0.1:1'] }] } });
    show(<ContactDetails contact={contact(2, '')} />);
    const panel = screen.getByTestId('contact-details');
    expect(panel.textContent).toContain('Unknownonline');
    await screen.findByText('Unnamed');
    expect(panel.textContent).toContain('device');
    expect(panel.textContent).toContain('tcp://127.0.0.1:1');
    devMode(false);
  });

  it.each(OUTCOMES)('a removal that ends in $name closes the panel only on success', async ({ answer, ok }) => {
    const link = connect().answer('velk:identity.get', { err: ERR }).answer('contact.remove', answer(true)).answer('velk:identity.list', { data: [] });
    act(() => uiStore.getState().aside.push(<p>panel</p>));
    show(<ContactDetails contact={contact(2, 'Bob')} />);
    await act(async () => { fireEvent.click(screen.getByTestId('contact-remove')); });
    expect(screen.getByText('Are you sure you want to remove "Bob" from your contacts?')).toBeTruthy();
    await act(async () => confirmYes());
    // The backend's removal, which also deletes the contact documents that
    // would bring the contact back on the owner's devices.
    await waitFor(() => expect(link.calls.find((c) => c.op === 'contact.remove')?.args.map((a) => toHex(a as string))).toEqual([hex(2)]));
    expect(link.calls.some((c) => c.op === 'identity.remove')).toBe(false);
    await waitFor(() => expect(uiStore.getState().aside.stack.length).toBe(ok ? 0 : 1));
    expect(toasts().some((t) => t.startsWith('error: Failed to remove contact'))).toBe(!ok);
  });

  it('offers no removal of the current identity', () => {
    connect({ identity: own(1, 'Ann') }).answer('velk:identity.get', { err: ERR });
    show(<ContactDetails contact={own(1, 'Ann')} />);
    expect(screen.queryByTestId('contact-remove')).toBeNull();
  });
});

describe('introductions', () => {
  it('needs another contact and a reason, sends the reason trimmed, and keeps the modal on failure', async () => {
    const link = connect({ contacts: [own(1, 'Ann'), contact(2, 'Bob'), contact(3, 'Cy')] }).answer('introduction.create', { err: ERR });
    show(<IntroduceModal contact={contact(2, 'Bob')} />);
    const send = screen.getByText('Send Introduction') as HTMLButtonElement;
    fireEvent.click(screen.getByText('Cy'));
    fireEvent.change(screen.getByPlaceholderText('Why should they connect?'), { target: { value: '   ' } });
    expect(send.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('Why should they connect?'), { target: { value: ' both cyclists ' } });
    await act(async () => { fireEvent.click(send); });
    expect(link.calls.find((c) => c.op === 'introduction.create')?.args[2]).toBe('both cyclists');
    expect(toasts()).toEqual(['error: Failed to create introduction']);
    expect(screen.getByTestId('introduce-modal')).toBeTruthy();
  });

  it('without another contact says so', () => {
    connect({ contacts: [contact(2, 'Bob')] });
    show(<IntroduceModal contact={contact(2, 'Bob')} />);
    expect(screen.getByText('No other contacts available.')).toBeTruthy();
  });

  it('lists only pending introductions', () => {
    connect({ introduction: { ...appStore.getState().introduction, requests: [
      { hash: hex(4), status: 'pending', aboutName: 'Dee', reason: 'hiking' }, { hash: hex(5), status: 'accepted', aboutName: 'Old', reason: '' },
    ] } });
    show(<IntroductionsSection />);
    expect(screen.getByTestId('introductions').textContent).toContain('Introductions 1');
    expect(screen.getByText('Meet Dee')).toBeTruthy();
    expect(screen.queryByText('Meet Old')).toBeNull();
  });
});

describe('schema explorer', () => {
  const specs = {
    identity: { meta: { label: { en: 'Identity' } }, fields: { name: { label: { en: 'Name' } }, signers: { temporal: { table: 'identity_signers', key: 'signerId' } } } },
    note: { meta: { label: { en: 'Note' } }, fields: { text: {} } },
  };

  it('lists types and fields, and a document\'s temporal history with names', async () => {
    connect({ contacts: [own(1, 'Ann')] })
      .answer('schema.allCapabilities', { data: specs })
      .answer('debug.ds.list', { data: { items: [{ doc: {}, hash: id(5) }] } })
      .answer('schema.temporal', { data: [
        { signerId: id(1), docHash: id(5), addedAt: 1_767_625_440_000, addedBy: id(1), device: 'desk' },
        { signerId: id(2), addedAt: 1, addedBy: id(3), removedAt: 2, removedBy: id(1) },
      ] });
    show(<SchemaExplorer />);
    fireEvent.click(await screen.findByText('Note'));
    expect(screen.getByText('-')).toBeTruthy();
    expect(screen.queryByText('Temporal History')).toBeNull();
    fireEvent.click(screen.getByText('Identity'));
    expect(screen.getByText('identity_signers')).toBeTruthy();
    fireEvent.click(await screen.findByText(hex(5).slice(0, 16)));
    await screen.findAllByText('active');
    const rows = document.querySelectorAll('.se-temporal-row');
    expect(rows[0].textContent).toContain('Ann');
    expect(rows[0].textContent).toContain('device: desk');
    expect(rows[0].textContent).not.toContain('docHash');
    expect(rows[1].className).toContain('removed');
    expect(rows[1].textContent).toContain(`by ${hex(3).slice(0, 8)}`);
  });
});

describe('ICE panel', () => {
  it('marks wedged slots and stale sockets, and shows an unavailable core', async () => {
    const slot = { slot: 0, state: 'READY', upgradeState: 'complete', initiator: true, pendingClose: false, retryCount: 2, age: 5, upgradeAge: -1 };
    connect().answer('velk:ice.list', { data: [slot] }, { err: { code: 500, msg: 'no op' } })
      .answer('velk:utp.list', { data: [{ slot: 1, state: 'connecting', hasIceAgent: true, hasLibutp: true, age: 61, bytesSent: 1, bytesRecv: 2 }] });
    vi.useFakeTimers();
    show(<IcePanel />);
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    expect(screen.getByTestId('ice-slot-0').textContent).toContain('⚠');
    expect(screen.getByTestId('utp-slot-1').textContent).toContain('slot 1 · connecting — stale');
    await act(async () => { await vi.advanceTimersByTimeAsync(3000); });
    expect(screen.getByText(/ice.list unavailable: no op/)).toBeTruthy();
    expect(screen.queryByTestId('ice-slot-0')).toBeNull();
    expect(screen.getByTestId('utp-slot-1')).toBeTruthy();
  });

  it.each([
    [{ state: 'connected', hasIceAgent: false, age: 31 }, true],
    [{ state: 'connected', hasIceAgent: true, age: 999 }, false],
    [{ state: 'error', hasIceAgent: true, age: 0 }, true],
  ])('socket %o is stale: %s', (s, stale) => expect(isStale({ slot: 0, hasLibutp: true, bytesSent: 0, bytesRecv: 0, ...s })).toBe(stale));

  it('a slot with retries is wedged', () => {
    expect(isWedged({ pendingClose: false, retryCount: 1 } as never)).toBe(true);
  });
});

describe('QR scanning', () => {
  it('is off on the Linux desktop even with a camera, and follows camera access elsewhere', () => {
    Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia: () => undefined }, configurable: true });
    document.documentElement.setAttribute('data-desktop', 'true');
    document.documentElement.setAttribute('data-platform', 'linux');
    expect(canScanQr()).toBe(false);
    document.documentElement.setAttribute('data-platform', 'darwin');
    expect(canScanQr()).toBe(true);
    Object.defineProperty(navigator, 'mediaDevices', { value: undefined, configurable: true });
    expect(canScanQr()).toBe(false);
  });
});
