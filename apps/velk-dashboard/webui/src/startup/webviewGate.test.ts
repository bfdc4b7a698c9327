// The inline gate of index.html, run as the web view would run it.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

const html = readFileSync(join(__dirname, '../../index.html'), 'utf8');
const gate = /<script>([\s\S]*?)<\/script>/.exec(html)![1];

function runGate(userAgent: string) {
  document.body.innerHTML = '<div id="root"></div>';
  const nav = { userAgent };
  new Function('navigator', gate)(nav);
  return document.getElementById('root')!;
}

afterEach(() => {
  delete (window as { __WEBVIEW_UNSUPPORTED__?: boolean }).__WEBVIEW_UNSUPPORTED__;
});

describe('WebView gate', () => {
  it('refuses Chrome 112 with a notice naming both versions', () => {
    const root = runGate('Mozilla/5.0 (Linux; Android 12) Chrome/112.0.0.0 Mobile');
    expect(root.querySelector('h2')?.textContent).toBe('WebView too old');
    expect(root.querySelector('p')?.textContent).toBe(
      'This device’s WebView is Chrome 112, but this app is tested on 113 or newer. '
      + 'Update “Android System WebView” (or Chrome) in the Play Store, then reopen the app.');
    expect(window.__WEBVIEW_UNSUPPORTED__).toBe(true);
  });

  it.each(['Chrome/113.0', 'Chromium/120.1', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 Safari/605.1.15'])(
    'lets %s start', (ua) => {
      const root = runGate(ua);
      expect(root.children).toHaveLength(0);
      expect(window.__WEBVIEW_UNSUPPORTED__).toBeUndefined();
    });
});
