import { act, screen, waitFor } from '@testing-library/react';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { Identifier } from '../rpc/identifier';
import { appStore } from '../store/appStore';
import { ERR, hex, id } from '../test/fakeBackend';
import { connect, own, show } from '../test/viewHarness';
import { formatCountdown, INVITE_RETRY_MS, InviteQrView, JoinCodeModal, NO_TRANSPORT } from './InviteQrView';
import { parseInvite } from './invite';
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
const wasm = readFileSync(resolve(process.cwd(), 'node_modules/zxing-wasm/dist/reader/zxing_reader.wasm'));

describe('invite QR display', () => {
  it('draws a QR code at level M that the reader reads back as the invite text', async () => {
    fakeCanvas();
    connect().answer('velk:identity.export', { data: exported }).answer('velk:host.get', { data: { hid: id(1) } });
    show(<InviteQrView uid={id(5)} kind="contact" size={240} />);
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
    show(<InviteQrView uid={id(5)} kind="contact" />);
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    expect(screen.getByTestId('invite-error').textContent).toBe(NO_TRANSPORT);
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
