// An app asks for an identity and the owner answers through the page. Ann
// has her real backend, core (offline, on loopback) and browser page; the
// app is velk-app-probe on her core's socket. A new app first waits for
// approval: Ann allows it in the app prompt. It then asks which identity it
// may use: Ann cancels the first request (the app is told "User cancelled")
// and, asked again, picks her identity in the "Who are you?" prompt; the app
// prints the grant and now sees Ann. The app is then removed behind the open
// Apps panel, which says it is no longer registered. One screenshot per step.
//
// VELK_E2E_BACKEND: the command line of the real backend (a JSON array).
// VELK_E2E_APP_PROBE: velk-app-probe; without it the test is skipped.
import assert from 'node:assert/strict';
import { core, hex, onboard, openScene, plainBytes, until } from './person.mjs';

const appProbe = process.env.VELK_E2E_APP_PROBE;
if (!appProbe) {
  console.log('SKIP: VELK_E2E_APP_PROBE names no velk-app-probe (CTest passes it when it is built)');
  process.exit(77);
}
const { shot, startPerson, startAppProbe, run } = await openScene('app-identity');
const REFUSED = 3;

await run('an app asking for an identity end-to-end: passed', async () => {
  const ann = await startPerson('Ann Example');
  await onboard(ann);
  const { page } = ann;

  // The new app waits for approval; Ann allows it.
  const first = await startAppProbe(appProbe, ann, ['--ask-identity']);
  const approval = page.getByTestId('app-approval');
  await approval.getByText('probe wants to connect').waitFor();
  await shot(page, 'app-approval');
  await page.getByTestId('app-approve').click();
  await approval.waitFor({ state: 'detached' });

  // It asks which identity it may use; Ann cancels, and the app hears it.
  const prompt = page.getByTestId('admin-request');
  await prompt.getByRole('heading', { name: 'Who are you?' }).waitFor();
  assert.match(await prompt.innerText(), /probe will use this identity only/);
  await shot(page, 'identity-request');
  await prompt.getByRole('button', { name: 'Cancel' }).click();
  await prompt.waitFor({ state: 'detached' });
  assert.equal(await first.ended, REFUSED, first.said());
  assert.match(first.said(), /login: approved[\s\S]*identity request: refused \(User cancelled\)/);
  assert.doesNotMatch(first.said(), /identity: /, 'a refused app sees no identity');

  // Asked again, Ann picks her identity; the app prints the grant and sees her.
  const second = await startAppProbe(appProbe, ann, ['--ask-identity'], first.appsDir);
  await prompt.getByTestId('opt-existing').click();
  const choice = prompt.getByTestId('admin-request-identity');
  await choice.getByText('Ann Example').waitFor();
  await shot(page, 'identity-request-pick');
  await choice.click();
  await prompt.waitFor({ state: 'detached' });
  assert.equal(await second.ended, 0, second.said());
  assert.match(second.said(), new RegExp(`identity request: granted\\nidentity: ${hex(ann.uid)} Ann Example\\n`));

  // The Apps view shows the app with Ann's identity granted.
  await page.getByTestId('nav-apps').click();
  await page.getByTestId('app-row-probe').click();
  const granted = page.getByTestId('app-granted-identity');
  await until('Ann granted to the app', async () => (await granted.count()) > 0
    && /Ann Example/.test(await granted.first().innerText()));
  await shot(page, 'app-granted');

  // Removed elsewhere (here straight at the core) while its panel is open:
  // the panel says so.
  const { wsid } = (await core(ann, 'app.list')).find((app) => app.name === 'probe');
  assert.equal(await core(ann, 'app.remove', [plainBytes(wsid)]), true);
  const detail = page.getByTestId('app-detail');
  await detail.getByText('This app is no longer registered.').waitFor();
  assert.equal(await detail.getByRole('button').count(), 0, 'nothing is left to act on');
  await shot(page, 'app-removed-elsewhere');
});
