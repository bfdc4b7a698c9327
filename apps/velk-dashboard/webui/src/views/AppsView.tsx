// Local apps registered with the owner's core: which identities each may use,
// which contacts of each identity it may see, and removing apps.
import { useEffect, useState } from 'react';
import { AdminShieldIcon, CloseIcon, PersonIcon, PlusIcon } from '../components/icons';
import { shortAppId, toHex, type Identifier } from '../rpc/identifier';
import { appStore, useAppStore } from '../store/appStore';
import { useDevMode } from '../store/devMode';
import { refusal } from '../store/outcome';
import type { ContactSettings } from '../store/types';
import { reportOutcome, uiStore } from '../store/uiStore';
import styles from './apps.module.css';
import { formatBytes } from './format';

const ADMIN_TITLE = 'Admin app — full access to velk-core';
export const PEER_POLL_MS = 3000;
const MODES: [string, string][] = [['none', 'No contacts'], ['all', 'All contacts'], ['allow', 'Whitelist'], ['deny', 'Blacklist']];

export function AppsView() {
  const rpc = useAppStore((s) => s.rpc);
  const apps = useAppStore((s) => s.apps.list);
  const contacts = useAppStore((s) => s.contacts);
  useEffect(() => { void appStore.getState().apps.refresh(); }, [rpc]);
  const nameOf = (uid: Identifier) => contacts.find((c) => toHex(c.uid) === toHex(uid))?.name ?? `${toHex(uid).slice(0, 8)}…`;
  return (
    <div className={styles.view} data-testid="apps-view">
      <p className={styles.description}>Manage which applications can access velk-core and which identities they can use. Admin apps have full access; non-admin apps only see explicitly granted identities.</p>
      <div className={styles.list} data-testid="apps-list">
        {apps.length === 0 && <div className={styles.empty}>No apps registered</div>}
        {apps.map((app) => (
          <div className={styles.row} key={toHex(app.wsid)} data-testid={`app-row-${app.name}`}
            onClick={() => uiStore.getState().aside.push(<AppDetail wsid={app.wsid} />)}>
            <span className={`status-indicator ${app.online ? 'online' : 'offline'}`} title={app.online ? 'Connected' : 'Disconnected'} />
            <span className={styles.name}>{app.name}</span>
            {app.admin && <span className={styles.adminBadgeList} title={ADMIN_TITLE} data-testid={`app-admin-${app.name}`}><AdminShieldIcon /></span>}
            <span className={styles.rowMeta}>
              {app.protocol && <span className={styles.protocol}>{app.protocol}</span>}
              {!app.admin && <span className={styles.grantedNames}>{app.identities.length === 0 ? 'no identities' : app.identities.map(nameOf).join(', ')}</span>}
            </span>
          </div>
        ))}
      </div>
    </div>
  );
}

export function AppDetail({ wsid }: { wsid: Identifier }) {
  const hex = toHex(wsid);
  const app = useAppStore((s) => s.apps.list.find((a) => toHex(a.wsid) === hex)) ?? null;
  const contacts = useAppStore((s) => s.contacts);
  const peers = useAppStore((s) => s.apps.peers[hex]) ?? [];
  const rpc = useAppStore((s) => s.rpc);
  const devMode = useDevMode();
  const [createOpen, setCreateOpen] = useState(false);
  const [alias, setAlias] = useState('');
  const [hostNames, setHostNames] = useState<Record<string, string>>({});
  const protocol = app?.protocol;

  useEffect(() => {
    if (!devMode || !protocol) return undefined;
    void appStore.getState().apps.refreshPeers(wsid);
    const t = setInterval(() => void appStore.getState().apps.refreshPeers(wsid), PEER_POLL_MS);
    return () => clearInterval(t);
  }, [devMode, protocol, hex]);

  useEffect(() => {
    if (!rpc || peers.length === 0) return undefined;
    let overtaken = false;
    void (async () => {
      const next = { ...hostNames };
      let added = false;
      for (const p of peers) {
        if (!p.ruid || !p.rhid || next[toHex(p.rhid)]) continue;
        const [err, data] = await rpc.velk('identity.get', [p.ruid]);
        if (overtaken) return;
        const host = (data as { hosts?: { hostId?: Identifier; name?: string }[] } | undefined)?.hosts?.find((h) => h.hostId && toHex(h.hostId) === toHex(p.rhid));
        if (!err && host?.name) { next[toHex(p.rhid)] = host.name; added = true; }
      }
      if (added) setHostNames(next);
    })();
    return () => { overtaken = true; };
  }, [rpc, peers.length]);

  // Removed elsewhere (another window, the core) while the panel was open.
  if (!app) return <div className={styles.container} data-testid="app-detail"><div className={styles.hint}>This app is no longer registered.</div></div>;
  const own = contacts.filter((c) => c.privkey);
  const granted = own.filter((c) => app.identities.some((u) => toHex(u) === toHex(c.uid)));
  const ungranted = own.filter((c) => !granted.includes(c));
  const ui = uiStore.getState();

  const grant = async (uid: Identifier) => {
    const link = appStore.getState().rpc;
    if (!link) return;
    const [err, data] = await link.velk('app.grantIdentity', [app.wsid, uid]);
    const refused = refusal(err, data, 'Could not grant the identity');
    if (refused) { reportOutcome(refused, null, 'Grant failed'); return; }
    await appStore.getState().apps.setContactSettings(app.wsid, uid, { mode: 'all', contacts: [] });
    await appStore.getState().apps.refresh();
  };

  const revoke = async (uid: Identifier) => {
    const link = appStore.getState().rpc;
    if (!link) return;
    const [err, data] = await link.velk('app.revokeIdentity', [app.wsid, uid]);
    const refused = refusal(err, data, 'Could not revoke the identity');
    if (refused) { reportOutcome(refused, null, 'Revoke failed'); return; }
    await appStore.getState().apps.refresh();
  };

  // A failed create keeps the form and what was typed.
  const create = async () => {
    if (alias.length < 2) return;
    const outcome = await appStore.getState().createIdentity(alias);
    if (!reportOutcome(outcome, null, 'Could not create the identity')) return;
    setAlias('');
    setCreateOpen(false);
  };

  const remove = async () => {
    const confirmed = await ui.confirm.show({
      title: 'Remove App',
      message: `Remove "${app.name}" (app id ${shortAppId(app.wsid)}) and its permissions? The app can register again on its next connection.`,
      confirmText: 'Remove', danger: true,
    });
    if (!confirmed) return;
    const outcome = await appStore.getState().apps.remove(app.wsid);
    if (!outcome.ok) ui.toast.error(`Failed to remove app: ${outcome.error}`, outcome.details ?? outcome.error);
    else uiStore.getState().aside.pop();
  };

  const peerLabel = (p: { ruid?: Identifier; rhid?: Identifier }) => {
    const name = p.ruid ? (contacts.find((c) => toHex(c.uid) === toHex(p.ruid!))?.name ?? `${toHex(p.ruid).slice(0, 8)}…`) : '?…';
    const host = p.rhid ? (hostNames[toHex(p.rhid)] ?? toHex(p.rhid).slice(0, 6)) : '?';
    return `${name}:${host}`;
  };

  return (
    <div className={styles.container} data-testid="app-detail">
      <div className={styles.header}>
        <span className={`${styles.dot} ${app.online ? styles.online : ''}`} title={app.online ? 'Connected' : 'Disconnected'} />
        <span className={styles.title}>{app.name}{app.admin && <span className={styles.adminBadge} title={ADMIN_TITLE}><AdminShieldIcon /></span>}</span>
        {app.protocol && <span className={styles.protocol}>{app.protocol}</span>}
      </div>
      <div className={styles.hint} data-testid="app-id">App id <code>{shortAppId(app.wsid)}</code></div>
      {app.admin ? <div className={styles.hint}>Admin app — full access to all identities and contacts.</div> : (
        <>
          <div>
            <div className={styles.label}>Identities</div>
            {granted.length === 0 ? <div className={styles.hint}>No identities granted</div> : granted.map((c) => (
              <div className={styles.identityRow} key={toHex(c.uid)} data-testid="app-granted-identity">
                <PersonIcon /><span className={styles.identityName}>{c.name}</span>
                <ContactVisibilityControl wsid={app.wsid} uid={c.uid} identityName={c.name} />
                <button className={styles.revokeButton} title={`Revoke ${c.name}`} aria-label={`Revoke ${c.name}`} onClick={() => void revoke(c.uid)}><CloseIcon /></button>
              </div>
            ))}
          </div>
          {(ungranted.length > 0 || createOpen) && (
            <div>
              <div className={styles.label}>Grant an identity</div>
              {ungranted.map((c) => (
                <button className={styles.grantRow} key={toHex(c.uid)} data-testid="app-grant-identity" onClick={() => void grant(c.uid)}>
                  <PersonIcon />{c.name}<PlusIcon className={styles.grantIcon} />
                </button>
              ))}
            </div>
          )}
          {createOpen ? (
            <form className={styles.createForm} onSubmit={(e) => { e.preventDefault(); void create(); }}>
              <input className={styles.aliasInput} placeholder="Name for the new identity" autoFocus aria-label="Name for the new identity"
                value={alias} onChange={(e) => setAlias(e.target.value)} />
              <button type="submit" disabled={alias.length < 2}>Create</button>
              <button type="button" onClick={() => setCreateOpen(false)}>Cancel</button>
            </form>
          ) : <button className={styles.createButton} onClick={() => setCreateOpen(true)}><PlusIcon /> Create new identity</button>}
        </>
      )}
      {devMode && (
        <div><div className={styles.label}>App id</div><div className={styles.appId}>{hex}</div></div>
      )}
      {devMode && app.protocol && (
        <div>
          <div className={styles.label}>Peers</div>
          {peers.length === 0 ? <div className={styles.hint}>No connected peers</div> : peers.map((p, i) => (
            <div className={styles.peerRow} key={i}>
              <span className={styles.peerName}>{peerLabel(p)}</span>
              <span className={styles.peerStats}>{p.transport} · {formatBytes(p.bytesIn)} in / {formatBytes(p.bytesOut)} out</span>
            </div>
          ))}
        </div>
      )}
      {!app.admin && (
        <button className={styles.removeButton} data-testid={`app-remove-${app.name}`} onClick={() => void remove()}>Remove app</button>
      )}
    </div>
  );
}

export function ContactVisibilityControl({ wsid, uid, identityName }: { wsid: Identifier; uid: Identifier; identityName: string }) {
  const contactMap = useAppStore((s) => s.contactMap);
  const [settings, setSettings] = useState<ContactSettings | null>(null);
  const [loading, setLoading] = useState(true);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [contacts, setContacts] = useState<Identifier[]>([]);
  const key = `${toHex(wsid)}:${toHex(uid)}`;

  useEffect(() => {
    let gone = false;
    void (async () => {
      const outcome = await appStore.getState().apps.getContactSettings(wsid, uid);
      if (gone) return;
      setSettings(outcome.ok ? outcome.value : { mode: 'none', contacts: [] });
      setLoading(false);
    })();
    void appStore.getState().rpc?.velk('identity.get', [uid]).then(([err, data]) => {
      const list = (data as { contacts?: unknown } | undefined)?.contacts;
      if (!gone && !err && Array.isArray(list)) setContacts(list as Identifier[]);
    });
    return () => { gone = true; };
  }, [key]);

  // Shown at once; a refused change puts the control back as it was.
  const apply = async (next: ContactSettings) => {
    const before = settings;
    setSettings(next);
    const outcome = await appStore.getState().apps.setContactSettings(wsid, uid, next);
    if (!outcome.ok) {
      setSettings(before);
      reportOutcome(outcome, null, 'Could not change what the app sees');
    }
  };

  if (loading) return <span className={styles.hint}>…</span>;
  const mode = settings?.mode ?? 'none';
  const chosen = settings?.contacts ?? [];
  const listMode = mode === 'allow' || mode === 'deny';
  const toggle = (c: Identifier) => {
    if (!settings) return;
    const has = chosen.some((x) => toHex(x) === toHex(c));
    void apply({ mode, contacts: has ? chosen.filter((x) => toHex(x) !== toHex(c)) : [...chosen, c] });
  };
  return (
    <>
      <select className={styles.modeSelect} value={mode} title={`Contact visibility for ${identityName}`} aria-label={`Contact visibility for ${identityName}`}
        onClick={(e) => e.stopPropagation()} onChange={(e) => void apply({ mode: e.target.value, contacts: chosen })}>
        {MODES.map(([m, label]) => <option key={m} value={m}>{label}</option>)}
      </select>
      {listMode && <button className={styles.countBadge} title="Select contacts" onClick={() => setPickerOpen(!pickerOpen)}>({chosen.length})</button>}
      {pickerOpen && listMode && (
        <div className={styles.contactPicker}>
          {contacts.length === 0 ? <div className={styles.hint}>No contacts</div> : contacts.map((c) => (
            <label className={styles.contactPickerItem} key={toHex(c)}>
              <input type="checkbox" checked={chosen.some((x) => toHex(x) === toHex(c))} onChange={() => toggle(c)} />
              {contactMap[toHex(c)]?.name ?? 'Unknown'}
            </label>
          ))}
        </div>
      )}
    </>
  );
}
