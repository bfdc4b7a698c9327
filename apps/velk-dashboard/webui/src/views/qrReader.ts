// The QR-code reader, compiled to WebAssembly: loaded on the first use only,
// and always from the page's own assets (the library's default would fetch
// its compiled code from a CDN).
import type { ReadResult } from 'zxing-wasm/reader';

type Reader = typeof import('zxing-wasm/reader');

let loading: Promise<Reader> | null = null;

/** Loads the reader; tests under Node pass the compiled code's bytes. */
export function loadQrReader(wasmBinary?: ArrayBuffer | Uint8Array): Promise<Reader> {
  if (!loading) {
    loading = (async () => {
      const [reader, wasm] = await Promise.all([
        import('zxing-wasm/reader'),
        wasmBinary ? Promise.resolve(null) : import('zxing-wasm/reader/zxing_reader.wasm?url'),
      ]);
      const overrides = wasmBinary
        ? { wasmBinary: wasmBinary as ArrayBuffer, locateFile: (path: string) => path }
        : { locateFile: (path: string, prefix: string) => (path.endsWith('.wasm') ? (wasm as { default: string }).default : prefix + path) };
      await reader.prepareZXingModule({ overrides, fireImmediately: true });
      return reader;
    })();
    loading.catch(() => { loading = null; });
  }
  return loading;
}

export interface Pixels {
  data: Uint8ClampedArray;
  width: number;
  height: number;
}

/** The text of the QR code in an image, or null when it holds none. */
export async function decodeQr(image: Pixels, wasmBinary?: ArrayBuffer | Uint8Array): Promise<string | null> {
  const reader = await loadQrReader(wasmBinary);
  const results: ReadResult[] = await reader.readBarcodes(
    { data: image.data, width: image.width, height: image.height, colorSpace: 'srgb' } as ImageData,
    { formats: ['QRCode'], tryHarder: true, maxNumberOfSymbols: 1 },
  );
  const text = results[0]?.text;
  return text ? text : null;
}
