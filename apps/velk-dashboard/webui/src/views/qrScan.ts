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

function openCamera(deviceId: string | null): Promise<MediaStream> {
  const video: MediaTrackConstraints = deviceId ? { deviceId: { exact: deviceId } } : { facingMode: 'environment' };
  return navigator.mediaDevices.getUserMedia({ audio: false, video: { ...video, width: { ideal: 1920 }, height: { ideal: 1080 } } });
}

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
    const video = el('video', 'qr-scan-video');
    video.autoplay = true;
    video.muted = true;
    video.playsInline = true;
    const cancel = el('button', 'qr-scan-cancel', 'Cancel');
    cancel.type = 'button';
    const buttons = el('div', 'qr-scan-buttons');
    buttons.append(cancel);
    overlay.append(video, el('div', 'qr-scan-frame'), el('p', 'qr-scan-hint', 'Point at the QR code on the other screen'), el('p', 'qr-scan-lens'), buttons);
    const dialogs = document.querySelectorAll('dialog[open]');
    (dialogs[dialogs.length - 1] ?? document.body).append(overlay);
    video.srcObject = stream;
    video.play().catch(() => undefined);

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
    stream?.getTracks().forEach((t) => t.stop());
    overlay.remove();
    busy = false;
  }
}
