// Prompts that interrupt the owner for a decision: an app asking which
// identity it may use, a new app waiting for approval, and contact and join
// requests from other devices and people.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import {
  BackArrowIcon, CheckIcon, CloseIcon, DevicesIcon, FingerprintIcon, InfoOutlineIcon, PersonAddIcon, PersonIcon, PlusIcon,
  WarningOutlineIcon,
} from '../components/icons';
import { NameHint, NameTooLongNote } from '../components/NameHint';
import { nameTooLong } from '../store/names';
import { describeAccess } from '../store/appsSlice';
import { appStore, useAppStore } from '../store/appStore';
import { goOnDespiteRefusal } from '../store/refusedDevice';
import type { AdminRequest, PendingApp, RequestRow } from '../store/types';
import { reportOutcome, uiStore } from '../store/uiStore';
import { shortAppId, toHex } from '../rpc/identifier';
import { bringToFront, closeDashboardWindow, completeContactFocus, isDesktop } from '../window/windowFunctions';
import { JoinDeviceFlow } from './JoinDeviceFlow';
import styles from './prompts.module.css';
import rs from './request.module.css';

export const adminRequestTag = (r: AdminRequest) => `admin-request-${r.id}`;
export const appApprovalTag = (a: PendingApp) => `app-approval-${toHex(a.appId)}`;

export function AdminRequestModal({ request }: { request: AdminRequest }) {
  const contacts = useAppStore((s) => s.contacts);
  const joinStatus = useAppStore((s) => s.joinIdentity.status);
  const target = useAppStore((s) => s.joinIdentity.targetIdentity);
  const [step, setStep] = useState<'hub' | 'pick' | 'create' | 'join'>('hub');
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const own = contacts.filter((c) => c.privkey);
  const close = () => uiStore.getState().modal.closeTag(adminRequestTag(request));
  const store = () => appStore.getState();

  const grantAndClose = async (uid: Parameters<ReturnType<typeof store>['adminRequest']['grant']>[1]) => {
    const outcome = await store().adminRequest.grant(request.id, uid);
    if (!outcome.ok) {
      console.error('Failed to grant identity:', outcome.details ?? outcome.error);
      reportOutcome(outcome, null, 'Could not grant the identity');
    }
    close();
    closeDashboardWindow();
  };

  useEffect(() => {
    if (step !== 'join' || joinStatus !== 'success' || !target) return;
    void (async () => {
      await grantAndClose(target.ruid);
      await store().joinIdentity.cancel();
    })();
  }, [step, joinStatus]);

  const cancel = async () => {
    if (step === 'join') await store().joinIdentity.cancel();
    await store().adminRequest.cancel(request.id, 'User cancelled');
    close();
  };

  const actions = <div className={styles.actions}><button className={styles.cancelButton} onClick={() => void cancel()}>{request.requestType === 'identity' ? 'Cancel' : 'Close'}</button></div>;
  if (request.requestType !== 'identity') {
    return (
      <div className={styles.content} data-testid="admin-request-unknown">
        <p>Unknown request type: {request.requestType}</p>
        <p>From <b>{request.appName}</b>. App id <code>{shortAppId(request.appId)}</code></p>
        {actions}
      </div>
    );
  }

  const pick = async (uid: Parameters<typeof grantAndClose>[0]) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    await grantAndClose(uid);
  };

  const create = async (e: FormEvent) => {
    e.preventDefault();
    if (name.length < 2 || nameTooLong(name) || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    const outcome = await store().createIdentity(name);
    if (outcome.ok && outcome.value.uid) {
      await grantAndClose(outcome.value.uid);
      return;
    }
    busyRef.current = false;
    setBusy(false);
  };

  const back = (onBack?: () => void) => (
    <button className={styles.back} onClick={() => { onBack?.(); setStep('hub'); }}><BackArrowIcon /> Back</button>
  );

  return (
    <div className={styles.content} data-testid="admin-request">
      <div className={styles.header}>
        <h2 className={styles.title}>Who are you?</h2>
        <p className={styles.accessLine}><InfoOutlineIcon className={styles.accessIcon} /><span><b>{request.appName}</b> {describeAccess(request.access).summary}. App id <code>{shortAppId(request.appId)}</code></span></p>
      </div>
      {step === 'hub' && (
        <div className={styles.options}>
          {own.length > 0 && (
            <button className={styles.option} data-testid="opt-existing" onClick={() => setStep('pick')}>
              <PersonIcon className={styles.optIcon} /><span className={styles.optText}><span className={styles.optTitle}>Continue as someone on this device</span><span className={styles.optSub}>Pick a name you already use here</span></span>
            </button>
          )}
          <button className={styles.option} data-testid="opt-create" onClick={() => setStep('create')}>
            <PlusIcon className={styles.optIcon} /><span className={styles.optText}><span className={styles.optTitle}>I'm new here</span><span className={styles.optSub}>Pick a name to start</span></span>
          </button>
          <button className={styles.option} data-testid="opt-join" onClick={() => { setStep('join'); void store().joinIdentity.start(); }}>
            <DevicesIcon className={styles.optIcon} /><span className={styles.optText}><span className={styles.optTitle}>I already use this on another device</span><span className={styles.optSub}>No account or password — your other device approves this one</span></span>
          </button>
        </div>
      )}
      {step === 'pick' && (
        <div className={styles.stepBody}>
          {back()}
          <div className={styles.identityList}>
            {own.map((c) => (
              <button key={toHex(c.uid)} className={styles.identityItem} disabled={busy} data-testid="admin-request-identity" onClick={() => void pick(c.uid)}>
                <PersonIcon className={styles.identityIcon} /><span className={styles.identityName}>{c.name}</span><CheckIcon className={styles.selectIcon} />
              </button>
            ))}
          </div>
        </div>
      )}
      {step === 'create' && (
        <div className={styles.stepBody}>
          {back()}
          <form className={styles.createForm} onSubmit={(e) => void create(e)}>
            <input className={styles.aliasInput} placeholder="Your name" aria-label="Your name" autoFocus value={name} onChange={(e) => setName(e.target.value)} />
            {nameTooLong(name) ? <NameTooLongNote name={name} /> : <NameHint />}
            <button type="submit" className={styles.primary} disabled={name.length < 2 || nameTooLong(name) || busy}>{busy ? 'Creating…' : 'Create & continue'}</button>
          </form>
        </div>
      )}
      {step === 'join' && (
        <div className={styles.stepBody}>
          {back(() => void store().joinIdentity.cancel())}
          <JoinDeviceFlow />
        </div>
      )}
      {actions}
    </div>
  );
}

export function AppApprovalModal({ app }: { app: PendingApp }) {
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const answer = async (allow: boolean) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    const slice = appStore.getState().appApproval;
    const outcome = await (allow ? slice.approve(app.appId) : slice.deny(app.appId));
    reportOutcome(outcome, null, allow ? 'Could not allow the app' : 'Could not deny the app');
    uiStore.getState().modal.closeTag(appApprovalTag(app));
  };
  const protocols = app.protocols ?? [];
  return (
    <div className={styles.content} data-testid="app-approval">
      <div className={styles.header}><h2 className={styles.title}>{app.name} wants to connect</h2></div>
      <p className={styles.accessLine}>
        <InfoOutlineIcon className={styles.accessIcon} />
        <span>A new app on this device asks to use Velk{protocols.length > 0 && <> for <b>{protocols.join(', ')}</b></>}.
          {!app.admin && ' It sees no identity until you grant one.'} App id <code>{shortAppId(app.appId)}</code></span>
      </p>
      {app.admin && (
        <p className={styles.accessLine}>
          <WarningOutlineIcon className={styles.accessIcon} />
          <span>It asks for <b>admin</b>: full control of Velk on this device. It sees every identity and contact without any grant, and can create, remove and grant identities and approve other apps. Only allow apps you trust with all of that.</span>
        </p>
      )}
      <div className={styles.actions}>
        <button className={styles.cancelButton} data-testid="app-deny" disabled={busy} onClick={() => void answer(false)}>Deny</button>
        <button className={styles.primary} data-testid="app-approve" disabled={busy} onClick={() => void answer(true)}>Allow</button>
      </div>
    </div>
  );
}

export function chooseRequest(list: RequestRow[], deferred: Set<string>): RequestRow | null {
  const open = list.filter((r) => !deferred.has(toHex(r.hash)));
  return open.find((r) => r.kind === 'join') ?? open[0] ?? null;
}

export function RequestPrompt() {
  const list = useAppStore((s) => s.contactRequest.list);
  const contacts = useAppStore((s) => s.contacts);
  const [deferred, setDeferred] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const ref = useRef<HTMLDialogElement>(null);
  const request = chooseRequest(list, deferred);
  const hash = request ? toHex(request.hash) : null;
  const desktop = isDesktop();

  useEffect(() => {
    const dialog = ref.current;
    if (!hash || !dialog) return;
    if (!dialog.open) {
      if (desktop) dialog.show();
      else dialog.showModal();
    }
    void bringToFront();
  }, [hash, desktop]);

  if (!request) return null;
  const join = request.kind === 'join';
  const ownName = contacts.find((c) => c.privkey && toHex(c.uid) === toHex(request.luid))?.name ?? 'your identity';
  const later = () => setDeferred((d) => new Set(d).add(toHex(request.hash)));

  const decide = async (accept: boolean) => {
    if (accept && join && !(await goOnDespiteRefusal(toHex(request.luid), ownName))) return;
    setBusy(true);
    try {
      const slice = appStore.getState().contactRequest;
      const outcome = await (accept ? slice.accept(request.hash) : slice.decline(request.hash));
      if (!outcome.ok) {
        reportOutcome(outcome, null, accept ? 'Could not accept the request' : 'Could not decline the request');
        return;
      }
      if (!accept) return;
      uiStore.getState().toast.success(join ? `Device added to ${ownName}` : `${request.name} added to your contacts`);
      if (!join) {
        await completeContactFocus((u) => appStore.getState().adminRequest.contactDone(u), toHex(request.luid),
          () => uiStore.getState().modal.closeTag('add-contact'));
      }
    } finally {
      setBusy(false);
    }
  };

  const kind = join ? 'join-request' : 'contact-request';
  return (
    <>
      {desktop && <div className={rs.backdrop} />}
      {/* A dialog opened with show() (the desktop) fires no cancel event on
          Escape, so the key itself defers the request, as in the modal host. */}
      <dialog ref={ref} className={rs.dialog} data-testid={kind} onCancel={(e) => { e.preventDefault(); later(); }}
        onKeyDown={(e) => {
          if (e.key !== 'Escape') return;
          e.preventDefault();
          later();
        }}>
        <div className={rs.content}>
          <h2 className={rs.title}>{join ? 'Add this device?' : 'Add this contact?'}</h2>
          <div className={rs.requestInfo}>
            {join ? <DevicesIcon className={rs.icon} /> : <PersonAddIcon className={rs.icon} />}
            <p className={rs.description}>
              {join ? <><b>{request.device || 'A device'}</b> wants to sign in as <b>{ownName}</b>.</>
                : <><b>{request.name}</b> wants to connect with <b>{ownName}</b>.</>}
            </p>
          </div>
          {/* A name is anyone's to choose; the check code comes from the
              asking device's key, so it is what the owner compares. */}
          <div className={rs.fingerprint} data-testid={`${kind}-fingerprint`}><FingerprintIcon /> {request.fingerprint || '(unknown)'}</div>
          {join
            ? <p className={rs.hint}>The new device shows the same check code. Accept only if they match — if they differ, or you didn't start this, decline.</p>
            : <p className={rs.hint}>Their Velk shows the same check code under Add contact → Your code. Accept only if they match — if they differ, or you don't know them, decline. Accepting shares your profile with them and lets you exchange documents.</p>}
          <div className={rs.actions}>
            <button className={rs.acceptButton} data-testid={`${kind}-accept`} disabled={busy} onClick={() => void decide(true)}>
              <CheckIcon /> {join ? 'They match — add device' : 'Accept'}
            </button>
            <button className={rs.declineButton} data-testid={`${kind}-decline`} disabled={busy} onClick={() => void decide(false)}><CloseIcon /> Decline</button>
          </div>
          <button className={rs.laterButton} data-testid="request-later" onClick={later}>Later</button>
        </div>
      </dialog>
    </>
  );
}
