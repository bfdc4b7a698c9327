import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { Identifier } from '../rpc/identifier';
import { appStore } from '../store/appStore';
import { ERR, hex, id } from '../test/fakeBackend';
import { connect, own, show } from '../test/viewHarness';
import { formatCountdown, INVITE_FAILED, INVITE_RETRY_MS, InviteQrView, JoinCodeModal, useInvite } from './InviteQrView';
import type { InviteKind } from './invite';
import { parseInvite } from './invite';
import { AddContactModal } from './AddContactModal';
import { decodeQr, type Pixels } from './qrReader';

// jsdom has no 2D canvas: this one keeps the pixels the generator writes.
const drawn = new Map<HTMLCanvasElement, Pixels>();
function fakeCanvas() {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
    const canvas = this;
    return {
      clearRect: () => undefined,
      createImageData: (w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4), width: w, height: h }),
      putImageData: (image: Pixels) => { drawn.set(canvas, image); },
    } as unknown as CanvasRenderingContext2D;
  } as never);
}

const exported = { uid: id(5), name: 'Ann', signers: [], hosts: [{ host_id: id(1), transports: ['tcp://127.0.0.1:4000'] }] };

// The display over the invite of one identity, as the views use it.
function Shown({ uid, kind, size }: { uid: Identifier; kind: InviteKind; size?: number }) {
  return <InviteQrView invite={useInvite(uid, kind)} size={size} />;
}
const wasm = readFileSync(resolve(process.cwd(), 'node_modules/zxing-wasm/dist/reader/zxing_reader.wasm'));

describe('invite QR display', () => {
  it('draws a QR code at level M that the reader reads back as the invite text', async () => {
    fakeCanvas();
    connect().answer('velk:identity.export', { data: exported }).answer('velk:host.get', { data: { hid: id(1) } });
    show(<Shown uid={id(5)} kind="contact" size={240} />);
    const canvas = await screen.findByTestId('invite-qr') as HTMLCanvasElement;
    await waitFor(() => expect(drawn.get(canvas)).toBeTruthy());
    const text = canvas.getAttribute('data-invite')!;
    expect(parseInvite(text)?.name).toBe('Ann');
    expect(await decodeQr(drawn.get(canvas)!, wasm)).toBe(text);
    expect(screen.getByTestId('bundle-copy').textContent).toContain('Copy as text');
  });

  it('shows the error while it cannot build, tries again on a timer and clears the error once it can', async () => {
    fakeCanvas();
    vi.useFakeTimers();
    const link = connect().answer('velk:identity.export', { err: ERR }).answer('velk:host.get', { data: {} });
    show(<Shown uid={id(5)} kind="contact" />);
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    expect(screen.getByTestId('invite-error').textContent).toBe(INVITE_FAILED);
    link.answer('velk:identity.export', { data: exported });
    await act(async () => { await vi.advanceTimersByTimeAsync(INVITE_RETRY_MS); });
    expect(screen.queryByTestId('invite-error')).toBeNull();
    expect(screen.getByTestId('bundle-copy')).toBeTruthy();
  });
});

describe('join code modal', () => {
  const exportFor = () => connect().answer('velk:identity.export', { data: exported }).answer('velk:host.get', { data: {} });

  it('pairs the store\'s join code only with the identity whose window is open', async () => {
    fakeCanvas();
    const link = exportFor();
    act(() => appStore.setState({ joinMode: { ...appStore.getState().joinMode, activeIdentity: hex(2), code: '654321', expires: Date.now() + 600_000 } }));
    show(<JoinCodeModal uid={id(5)} name="Ann" />);
    await waitFor(() => expect(link.calls.some((c) => c.op === 'identity.export')).toBe(true));
    expect(screen.queryByTestId('bundle-join-code')).toBeNull();
    // The canvas is there before its invite text: wait for the text itself.
    const text = await waitFor(() => {
      const t = screen.getByTestId('invite-qr').getAttribute('data-invite');
      expect(t).toBeTruthy();
      return t!;
    });
    const invite = parseInvite(text);
    expect(invite?.kind).toBe('join');
    expect(invite?.code).toBeUndefined();
  });

  it('shows the code and the count-down to its own window\'s end, none while the end is unknown', async () => {
    // The clock stands still: a render that takes a second on a busy machine
    // would otherwise count a second down.
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_700_000_000_000);
    fakeCanvas();
    exportFor();
    const open = (expires: number | null) =>
      act(() => appStore.setState({ joinMode: { ...appStore.getState().joinMode, activeIdentity: hex(5), code: '123456', expires } }));
    open(Date.now() + 65_000);
    show(<JoinCodeModal uid={Identifier.from(id(5).bytes)} name="Ann" />);
    expect(screen.getByTestId('bundle-join-code').textContent).toBe('123456');
    expect(screen.getByTestId('bundle-qr').textContent).toContain(' · closes in 1:05');
    open(null);
    expect(screen.getByTestId('bundle-qr').textContent).not.toContain('closes in');
    await waitFor(() => expect(parseInvite(screen.getByTestId('invite-qr').getAttribute('data-invite') ?? '')?.code).toBe('123456'));
  });

  it('after a reload the count-down goes on to the window\'s end instead of starting at 10:00 again', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_700_000_000_000);
    fakeCanvas();
    exportFor().answer('joinWindow.list', { data: [{ uid: id(5), code: '123456', expires: 1_700_000_065 }] });
    act(() => appStore.setState({ contacts: [own(5, 'Ann', { joinMode: true, joinCode: '123456', joinExpires: 4200 })] }));
    await act(() => appStore.getState().joinMode.syncFromIdentities());
    show(<JoinCodeModal uid={id(5)} name="Ann" />);
    expect(screen.getByTestId('bundle-qr').textContent).toContain(' · closes in 1:05');
  });

  it.each([[600, '10:00'], [65, '1:05'], [9, '0:09'], [0, '0:00']])('writes %i seconds as %s', (s, t) => {
    expect(formatCountdown(s)).toBe(t);
  });
});

describe('without an address', () => {
  const bare = { ...exported, hosts: [{ host_id: id(1) }] };
  const relay = (host: string, connected: boolean) => ({ host, connected, state: connected ? 'connected' : 'wait_reconnect', uid: id(5) });

  it.each([
    ['no relay listed', [], 'no relay is set up.'],
    ['only the built-in relay on this computer, unanswered', [relay('127.0.0.1:38002', false)], 'no relay is set up.'],
    ['a relay elsewhere that does not answer', [relay('127.0.0.1:38002', false), relay('198.51.100.4:443', false)],
      'its relay (198.51.100.4:443) does not answer.'],
    ['a relay that has just answered', [relay('198.51.100.4:443', true)], 'its relay connection has only just come up: the code follows in a moment.'],
  ])('the join window says what is missing and what works instead, with %s', async (_n, relays, why) => {
    connect().answer('velk:identity.export', { data: bare }).answer('velk:host.get', { data: {} }).answer('velk:relay.list', { data: relays });
    act(() => appStore.setState({ joinMode: { ...appStore.getState().joinMode, activeIdentity: hex(5), code: '123456', expires: null } }));
    show(<JoinCodeModal uid={id(5)} name="Ann" />);
    const missing = await screen.findByTestId('invite-no-address');
    expect(missing.textContent).toBe('No QR code to scan: this device has no address another device could reach. '
      + `It lists no network address of its own, and ${why}`);
    const window = screen.getByTestId('bundle-qr').textContent!;
    expect(window).toContain('Devices on one network find each other without one: on the new device choose '
      + 'I already use this on another device, pick Ann under Nearby and enter 123456.');
    expect(window).toContain('Across networks this device needs a relay: how to set one up.');
    expect(window).not.toContain('scan this');
    expect(screen.queryByTestId('invite-qr')).toBeNull();
    expect(screen.queryByTestId('bundle-copy')).toBeNull();
    expect(screen.queryByTestId('invite-error')).toBeNull();
    // The way to a relay is the README's own words.
    fireEvent.click(screen.getByTestId('outside-endpoints-link'));
    expect((await screen.findByTestId('outside-endpoints')).textContent).toContain('VELK_DEFAULT_RELAY');
  });

  it('offers "scan this" only with a code drawn, and turns to the code once a relay gives an address', async () => {
    fakeCanvas();
    vi.useFakeTimers();
    const link = connect().answer('velk:identity.export', { data: bare }).answer('velk:host.get', { data: {} }).answer('velk:relay.list', { data: [] });
    show(<JoinCodeModal uid={id(5)} name="Ann" />);
    expect(screen.getByTestId('bundle-qr').textContent).not.toContain('scan this');  // still building
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    expect(screen.getByTestId('invite-no-address')).toBeTruthy();
    link.answer('velk:identity.export', { data: exported });
    await act(async () => { await vi.advanceTimersByTimeAsync(INVITE_RETRY_MS); });
    expect(screen.queryByTestId('invite-no-address')).toBeNull();
    expect(screen.getByTestId('bundle-qr').textContent).toContain('then scan this.');
    expect(screen.getByTestId('invite-qr').getAttribute('data-invite')).toMatch(/^VELK1:/);
  });

  it('the add-contact window says there is no code to share yet', async () => {
    connect().answer('velk:identity.export', { data: bare }).answer('velk:host.get', { data: {} }).answer('velk:relay.list', { data: [] })
      .answer('directory.status', { data: { connected: false, onThisMachine: true } });
    show(<AddContactModal uid={id(5)} name="Ann" />);
    expect((await screen.findByTestId('invite-no-address')).textContent).toBe('No code to share yet: this device has no address another '
      + 'device could reach. It lists no network address of its own, and no relay is set up.');
    expect(screen.getByTestId('add-contact').textContent).not.toContain('scan this');
    expect(screen.queryByTestId('invite-qr')).toBeNull();
  });
});
