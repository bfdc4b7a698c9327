// Reading an invite's QR code with a camera. Off on the Linux desktop, whose
// web view offers no usable camera; elsewhere only with camera access.
import { decodeQr, loadQrReader } from './qrReader';

export type ScanResult = { text: string } | { cancelled: true } | { error: string };

const DEVICE_KEY = 'velk.qrScanDeviceId';
let busy = false;

function hasCamera(): boolean {
  return typeof navigator !== 'undefined' && typeof navigator.mediaDevices?.getUserMedia === 'function';
}

export function canScanQr(): boolean {
  const root = document.documentElement;
  if (root.getAttribute('data-desktop') === 'true' && root.getAttribute('data-platform') === 'linux') return false;
  return hasCamera();
}

function storedDevice(): string | null {
  try { return localStorage.getItem(DEVICE_KEY); } catch { return null; }
}

function storeDevice(id: string | undefined): void {
  if (!id) return;
  try { localStorage.setItem(DEVICE_KEY, id); } catch { /* the choice lasts this scan */ }
}

export function openCamera(deviceId: string | null): Promise<MediaStream> {
  const video: MediaTrackConstraints = deviceId ? { deviceId: { exact: deviceId } } : { facingMode: 'environment' };
  return navigator.mediaDevices.getUserMedia({ audio: false, video: { ...video, width: { ideal: 1920 }, height: { ideal: 1080 } } });
}

/** The video inputs; only the back-facing ones when the labels tell. */
export async function listCameras(): Promise<MediaDeviceInfo[]> {
  const all = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'videoinput');
  console.log('[qr-scan] videoinputs:', JSON.stringify(all.map((d) => ({ id: d.deviceId.slice(0, 8), label: d.label }))));
  const back = all.filter((d) => /back|rear|environment/i.test(d.label));
  return back.length > 0 ? back : all;
}

type Caps = MediaTrackCapabilities & { focusMode?: string[]; exposureMode?: string[]; whiteBalanceMode?: string[]; zoom?: { max?: number } };
const capsOf = (track: MediaStreamTrack): Caps => (typeof track.getCapabilities === 'function' ? track.getCapabilities() as Caps : {});
const hasAutofocus = (track: MediaStreamTrack) => capsOf(track).focusMode?.includes('continuous') ?? false;

export async function tuneCamera(track: MediaStreamTrack): Promise<void> {
  const caps = capsOf(track);
  const advanced: Record<string, unknown>[] = [];
  if (caps.focusMode?.includes('continuous')) advanced.push({ focusMode: 'continuous' });
  if (caps.exposureMode?.includes('continuous')) advanced.push({ exposureMode: 'continuous' });
  if (caps.whiteBalanceMode?.includes('continuous')) advanced.push({ whiteBalanceMode: 'continuous' });
  if (typeof caps.zoom?.max === 'number' && caps.zoom.max > 1) advanced.push({ zoom: Math.min(2, caps.zoom.max) });
  if (advanced.length > 0) await track.applyConstraints({ advanced } as MediaTrackConstraints).catch(() => undefined);
}

export function describeLens(track: MediaStreamTrack): string {
  const settings = track.getSettings() as MediaTrackSettings & { focusMode?: string; zoom?: number };
  const caps = capsOf(track);
  console.log('[qr-scan] settings:', JSON.stringify(settings));
  console.log('[qr-scan] capabilities:', JSON.stringify(caps));
  const focus = settings.focusMode ?? (caps.focusMode?.length ? caps.focusMode.join('/') : 'af?');
  return `${track.label || 'camera'} · ${settings.width ?? '?'}×${settings.height ?? '?'} · ${focus}${settings.zoom !== undefined ? ` · zoom ${settings.zoom}` : ''}`;
}

const videoTrack = (stream: MediaStream) => stream.getVideoTracks()[0];
const stopAll = (stream: MediaStream | null) => stream?.getTracks().forEach((t) => t.stop());

function cameraError(e: unknown): string {
  const name = (e as { name?: string } | null)?.name;
  if (name === 'NotAllowedError') return 'Camera access was refused. Allow it for Velk, or paste the code instead.';
  if (name === 'NotFoundError') return 'No camera found on this device.';
  return `Camera unavailable: ${(e as Error)?.message ?? String(e)}`;
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  if (text) node.textContent = text;
  return node;
}

export async function scanQrCode(): Promise<ScanResult> {
  if (busy) return { cancelled: true };
  if (!hasCamera()) return { error: 'No camera access in this webview.' };
  busy = true;
  let stream: MediaStream | null = null;
  const overlay = el('div', '');
  overlay.id = 'qr-scan-overlay';
  try {
    await loadQrReader();
    try {
      stream = await openCamera(storedDevice());
    } catch {
      try {
        stream = await openCamera(null);
      } catch (e) {
        return { error: cameraError(e) };
      }
    }
    // Without continuous focus, look for a lens that has it.
    if (!hasAutofocus(videoTrack(stream))) {
      for (const camera of await listCameras()) {
        if (camera.deviceId === videoTrack(stream).getSettings().deviceId) continue;
        stopAll(stream);
        try {
          stream = await openCamera(camera.deviceId);
        } catch {
          stream = await openCamera(null);
          continue;
        }
        if (hasAutofocus(videoTrack(stream))) {
          console.log('[qr-scan] auto-picked AF lens:', videoTrack(stream).label);
          storeDevice(camera.deviceId);
          break;
        }
      }
    }
    await tuneCamera(videoTrack(stream));
    const video = el('video', 'qr-scan-video');
    video.autoplay = true;
    video.muted = true;
    video.playsInline = true;
    const cancel = el('button', 'qr-scan-cancel', 'Cancel');
    cancel.type = 'button';
    const switchLens = el('button', 'qr-scan-switch', 'Switch lens');
    switchLens.type = 'button';
    const lens = el('p', 'qr-scan-lens');
    const buttons = el('div', 'qr-scan-buttons');
    buttons.append(switchLens, cancel);
    overlay.append(video, el('div', 'qr-scan-frame'), el('p', 'qr-scan-hint', 'Point at the QR code on the other screen'), lens, buttons);
    const dialogs = document.querySelectorAll('dialog[open]');
    (dialogs[dialogs.length - 1] ?? document.body).append(overlay);
    const showStream = (next: MediaStream) => {
      video.srcObject = next;
      video.play().catch(() => undefined);
      lens.textContent = describeLens(videoTrack(next));
    };
    showStream(stream);
    switchLens.onclick = async () => {
      const cameras = await listCameras();
      if (cameras.length < 2) {
        console.log('[qr-scan] switch: only', cameras.length, 'camera(s) — nothing to switch to');
        lens.textContent = `only ${cameras.length} camera exposed`;
        return;
      }
      const current = stream ? videoTrack(stream).getSettings().deviceId : undefined;
      const next = cameras[(cameras.findIndex((c) => c.deviceId === current) + 1) % cameras.length];
      console.log('[qr-scan] switching to', next.label || next.deviceId.slice(0, 8));
      try {
        stopAll(stream);
        stream = await openCamera(next.deviceId);
        await tuneCamera(videoTrack(stream));
        showStream(stream);
        storeDevice(next.deviceId);
      } catch (e) {
        console.log('[qr-scan] switch failed:', e);
        try {
          stream = await openCamera(null);
          showStream(stream);
        } catch {
          // the scan goes on without a picture until Cancel
        }
      }
    };

    return await new Promise<ScanResult>((resolve) => {
      let settled = false;
      let decoding = false;
      const settle = (r: ScanResult) => {
        if (settled) return;
        settled = true;
        clearInterval(timer);
        resolve(r);
      };
      cancel.onclick = () => settle({ cancelled: true });
      const canvas = document.createElement('canvas');
      const timer = setInterval(() => {
        if (settled || decoding || video.videoWidth === 0) return;
        const scale = Math.min(1, 1280 / Math.max(video.videoWidth, video.videoHeight));
        canvas.width = Math.round(video.videoWidth * scale);
        canvas.height = Math.round(video.videoHeight * scale);
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        if (!ctx) return;
        ctx.drawImage(video, 0, 0, canvas.width, canvas.height);
        decoding = true;
        decodeQr(ctx.getImageData(0, 0, canvas.width, canvas.height))
          .then((text) => { if (text) settle({ text }); })
          .catch((e) => { console.error('[qr-scan] decode error:', e); })
          .finally(() => { decoding = false; });
      }, 120);
    });
  } catch (e) {
    return { error: `Scanner failed: ${(e as Error)?.message ?? String(e)}` };
  } finally {
    stopAll(stream);
    overlay.remove();
    busy = false;
  }
}
