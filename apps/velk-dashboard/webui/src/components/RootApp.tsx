// The page's root: connects to the backend, shows its health until ready,
// then the onboarding or the layout, and mounts the page-wide hosts.
import { useEffect, type ReactNode } from 'react';
import { useAppStore, appStore } from '../store/appStore';
import { ok } from '../store/outcome';
import { useUiStore, uiStore } from '../store/uiStore';
import { ConfirmDialog } from './ConfirmDialog';
import { ChevronLeftIcon, CloseIcon } from './icons';
import { ModalHost } from './ModalHost';
import { NavBar } from './NavBar';
import { Onboarding } from './Onboarding';
import { PeoplePage } from './PeoplePage';
import { TitleBar } from './TitleBar';
import { ToastHost } from './ToastHost';
import { AppsView } from '../views/AppsView';
import { SettingsView } from '../views/SettingsView';
import { AdminRequestModal, adminRequestTag, AppApprovalModal, appApprovalTag, RequestPrompt } from '../views/Prompts';

function HealthScreen() {
  const health = useAppStore((s) => s.health);
  const socket = useAppStore((s) => s.backend.socket);
  return (
    <div id="onboarding-shell">
      <TitleBar minimal />
      <main data-testid="health-screen" style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center' }}>
        <div>{health.message}</div>
        <div style={{ fontSize: '0.8em', color: '#666', marginTop: 8 }}>Backend: {socket} ({health.status})</div>
        <div style={{ fontSize: '0.7em', fontFamily: 'monospace', color: '#888', marginTop: 4 }}>
          DB: {health.db} | Velk: {health.velk} | Store: {health.store} | Web: {health.webserver}
        </div>
      </main>
    </div>
  );
}

// Until an identity list has been read, the page cannot tell a new owner
// from one whose list failed to load; it shows this instead of onboarding.
function IdentityLoadScreen() {
  const error = useAppStore((s) => s.identityLoad.error);
  const updateIdentity = useAppStore((s) => s.updateIdentity);
  return (
    <div id="onboarding-shell">
      <TitleBar minimal />
      <main data-testid="identity-load" style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center', gap: 12 }}>
        {error ? (
          <>
            <div role="alert">Could not read your identities: {error}</div>
            <button className="btn btn-primary" onClick={() => void updateIdentity()}>Try again</button>
          </>
        ) : (
          <div>Loading your identities…</div>
        )}
      </main>
    </div>
  );
}

export function RootApp() {
  const ready = useAppStore((s) => s.ready);
  const loaded = useAppStore((s) => s.identityLoad.loaded);
  const loadError = useAppStore((s) => s.identityLoad.error);
  const identity = useAppStore((s) => s.identity);
  const joinStatus = useAppStore((s) => s.joinIdentity.status);
  const focus = useAppStore((s) => s.adminRequest.focus);
  const onboarding = useUiStore((s) => s.onboarding);
  const aside = useUiStore((s) => s.aside);
  const view = useUiStore((s) => s.view);

  useEffect(() => {
    appStore.getState().backend.init();
    void appStore.getState().connect();
  }, []);

  // Without a readable identity list nothing is decided about onboarding.
  const listKnown = loaded && !(loadError && !identity);

  useEffect(() => {
    if (!listKnown) return;
    const ui = uiStore.getState().onboarding;
    if (identity && !ui.justCreatedIdentity && !ui.isCompleted && joinStatus === 'idle') ui.completeOnboarding();
    else if (!identity && !ui.justCreatedIdentity) ui.reset();
  }, [listKnown, identity, onboarding.justCreatedIdentity, onboarding.isCompleted, joinStatus]);

  useEffect(() => {
    if (focus) uiStore.getState().setView('people');
  }, [focus]);

  // An app's question and a newly registered app each get their prompt once.
  const pendingRequest = useAppStore((s) => s.adminRequest.pending);
  useEffect(() => {
    if (pendingRequest) uiStore.getState().modal.open(<AdminRequestModal request={pendingRequest} />, { tag: adminRequestTag(pendingRequest) });
  }, [pendingRequest]);
  const firstApp = useAppStore((s) => s.appApproval.pending[0] ?? null);
  const firstAppHex = firstApp ? firstApp.appId.toString() : null;
  useEffect(() => {
    if (firstApp) uiStore.getState().modal.open(<AppApprovalModal app={firstApp} />, { tag: appApprovalTag(firstApp) });
  }, [firstAppHex]);

  const onCreateIdentity = async (name: string) => {
    onboarding.markIdentityCreated();
    const outcome = await appStore.getState().createIdentity(name);
    if (!outcome.ok) {
      uiStore.getState().onboarding.reset();
      return outcome;
    }
    return ok(outcome.value);
  };

  let body: ReactNode;
  if (!ready) body = <HealthScreen />;
  else if (!listKnown) body = <IdentityLoadScreen />;
  else if (!identity || !onboarding.isCompleted) {
    body = (
      <div id="onboarding-shell">
        <TitleBar minimal />
        <Onboarding
          onCreateIdentity={onCreateIdentity}
          onCompleteOnboarding={onboarding.completeOnboarding}
          showConnectFlow={Boolean(identity)}
        />
      </div>
    );
  } else {
    body = (
      <div id="layout" className={aside.show ? 'aside' : undefined} data-testid="layout">
        <TitleBar />
        <NavBar />
        <div id="main">{view === 'apps' ? <AppsView /> : view === 'settings' ? <SettingsView /> : <PeoplePage />}</div>
        <aside id="aside">
          <section>
            <button aria-label="Close" onClick={aside.closeAll}><CloseIcon /></button>
            <button aria-label="Back" onClick={aside.pop}><ChevronLeftIcon /></button>
          </section>
          {aside.stack[aside.stack.length - 1] ?? null}
        </aside>
      </div>
    );
  }

  return (
    <>
      {body}
      <ModalHost />
      {ready && <RequestPrompt />}
      <ToastHost />
      <ConfirmDialog />
    </>
  );
}
