// Debian's Chromium for the browser tests: a fresh profile, the launch flags
// this machine's closed network needs, a page that may reach only the test
// host, and numbered screenshots in the artefacts folder.
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export async function openBrowser({ executablePath, host, artefacts, profilePrefix }) {
  const profile = await mkdtemp(join(tmpdir(), profilePrefix));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    viewport: { width: 1200, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const failures = [];
  let step = 0;
  async function shot(page, name) {
    step += 1;
    const file = join(artefacts, `${String(step).padStart(2, '0')}-${name}.png`);
    await page.screenshot({ path: file, animations: 'disabled' });
    console.log(`screenshot ${file}`);
  }
  const page = context.pages()[0] ?? (await context.newPage());
  // Generous: the real backend starts its core and vault beside a full
  // parallel test run.
  page.setDefaultTimeout(60_000);
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  // Nothing but the test host may be reached.
  await page.route('**/*', (route) =>
    route.request().url().startsWith(host.url) || route.request().url().startsWith('ws://127.0.0.1')
      ? route.continue() : route.abort());
  return { context, page, profile, failures, shot };
}
