import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadQrReader } from './qrReader';
import { listCameras, scanQrCode } from './qrScan';

const wasm = readFileSync(resolve(process.cwd(), 'node_modules/zxing-wasm/dist/reader/zxing_reader.wasm'));

function track(deviceId: string) {
  return {
    label: deviceId, stop: vi.fn(), getSettings: () => ({ deviceId, width: 1280, height: 720 }),
    getCapabilities: () => ({ focusMode: ['continuous'] }), applyConstraints: vi.fn(async () => undefined),
  };
}

function camera(devices: { deviceId: string; label: string }[], refuse?: string) {
  const tracks: ReturnType<typeof track>[] = [];
  const media = {
    enumerateDevices: async () => devices.map((d) => ({ ...d, kind: 'videoinput' })),
    getUserMedia: vi.fn(async (c: { video: { deviceId?: { exact: string } } }) => {
      if (refuse) throw Object.assign(new Error('no'), { name: refuse });
      const t = track(c.video.deviceId?.exact ?? devices[0]?.deviceId ?? 'env');
      tracks.push(t);
      return { getTracks: () => [t], getVideoTracks: () => [t] };
    }),
  };
  Object.defineProperty(navigator, 'mediaDevices', { value: media, configurable: true });
  return { media, tracks };
}

afterEach(() => {
  document.getElementById('qr-scan-overlay')?.remove();
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockRestore();
});

describe('QR scanning', () => {
  it('lists only back-facing cameras when their labels tell', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    camera([{ deviceId: 'f', label: 'Front' }, { deviceId: 'b', label: 'Back camera' }]);
    expect((await listCameras()).map((c) => c.deviceId)).toEqual(['b']);
  });

  it('shows the overlay, says when there is no other lens, and releases the camera on Cancel', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(async () => undefined);
    await loadQrReader(wasm);
    const { tracks } = camera([{ deviceId: 'b', label: 'Back camera' }]);
    const scan = scanQrCode();
    await vi.waitFor(() => expect(document.getElementById('qr-scan-overlay')).toBeTruthy());
    expect(await scanQrCode()).toEqual({ cancelled: true });
    (document.querySelector('.qr-scan-switch') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(document.querySelector('.qr-scan-lens')?.textContent).toBe('only 1 camera exposed'));
    (document.querySelector('.qr-scan-cancel') as HTMLButtonElement).click();
    expect(await scan).toEqual({ cancelled: true });
    expect(document.getElementById('qr-scan-overlay')).toBeNull();
    expect(tracks.every((t) => t.stop.mock.calls.length > 0)).toBe(true);
  });

  it.each([
    ['NotAllowedError', 'Camera access was refused. Allow it for Velk, or paste the code instead.'],
    ['NotFoundError', 'No camera found on this device.'],
  ])('a camera that fails with %s', async (name, error) => {
    await loadQrReader(wasm);
    camera([], name);
    expect(await scanQrCode()).toEqual({ error });
  });
});
