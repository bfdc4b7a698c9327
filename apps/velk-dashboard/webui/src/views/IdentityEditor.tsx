// Editing one of the owner's identity documents: its name; in developer mode
// its hosts (name, public or hidden), its signers (removing another device's)
// and the inspector; and deleting the identity from this device.
import { useCallback, useEffect, useState } from 'react';
import {
  BinIcon, CloseIcon, DevicesIcon, GlobeIcon, GlobeOffIcon, InfoIcon, LaptopIcon, PencilIcon, PersonIcon, RouterIcon, SaveIcon,
} from '../components/icons';
import { NameTooLongNote } from '../components/NameHint';
import { Identifier, toHex } from '../rpc/identifier';
import { appStore, useAppStore } from '../store/appStore';
import { useDevMode } from '../store/devMode';
import { removedWords } from '../store/identityDocumentsSlice';
import { nameTooLong } from '../store/names';
import { errorText } from '../store/outcome';
import type { DocumentHost } from '../store/types';
import { uiStore } from '../store/uiStore';
import { goOnDespiteRefusal } from '../store/refusedDevice';
import { checkCodeOf } from './checkCode';
import { deviceSignerId, signerRights } from './deviceSigner';
import { DocumentInspector } from './DocumentInspector';
import { EditorSigners } from './EditorSigners';
import { removalQuestion, signerRemoval } from './signerRemoval';
import styles from './editor.module.css';

type Host = DocumentHost;
const hostHex = (h: Host) => {
  const raw = h.hostId ?? h.host_id;
  return raw ? toHex(raw as string) : '';
};

export function IdentityEditor({ identityHash, onClose, onSaved }: { identityHash: string; onClose?: () => void; onSaved?: () => void }) {
  const rpc = useAppStore((s) => s.rpc);
  const lastUpdate = useAppStore((s) => s.document.lastUpdate);
  const devMode = useDevMode();
  // The document as the store holds it, the People page's card reads the same.
  const identity = useAppStore((s) => s.identityDocuments.opened[identityHash] ?? null);
  const loadError = useAppStore((s) => s.identityDocuments.openErrors[identityHash] ?? null);
  const removed = useAppStore((s) => s.identityDocuments.list.some((r) => r.hash === identityHash && r.removed === true));
  const [loading, setLoading] = useState(true);
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [typedName, setTypedName] = useState('');
  const [thisHost, setThisHost] = useState<string | null>(null);
  // Undefined until the core has said which signer is this device's (null: none).
  const [thisSigner, setThisSigner] = useState<string | null | undefined>(undefined);
  const [namingHost, setNamingHost] = useState<string | null>(null);
  const [typedHostName, setTypedHostName] = useState('');
  const [savingHost, setSavingHost] = useState(false);
  const [signersOpen, setSignersOpen] = useState(false);
  const [removingSigner, setRemovingSigner] = useState<string | null>(null);
  const [confirmingDelete, setConfirmingDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const load = useCallback(async () => {
    const store = appStore.getState();
    const link = store.rpc;
    if (!link) return;
    setError(null);
    try {
      await store.identityDocuments.refresh(identityHash);
    } catch (e) {
      setError((e as Error)?.message || 'Failed to load identity');
    } finally {
      setLoading(false);
    }
    const [hostErr, host] = await link.velk('host.get', []).catch(() => [{ code: 0, msg: '' }] as const);
    const hid = (host as { hid?: unknown } | undefined)?.hid;
    if (!hostErr && hid) setThisHost(toHex(hid as string));
  }, [identityHash]);

  useEffect(() => { void load(); }, [rpc, identityHash, lastUpdate, load]);

  // This device's signer of an identity stays the same while the panel lives.
  useEffect(() => {
    if (!rpc) return undefined;
    let gone = false;
    void deviceSignerId(rpc, Identifier.fromHex(identityHash)).then((id) => { if (!gone) setThisSigner(id); });
    return () => { gone = true; };
  }, [rpc, identityHash]);

  const uid = identity ? Identifier.fromHex(identityHash) : null;
  const hosts: Host[] = identity?.hosts ?? [];
  const setHosts = (change: (list: Host[]) => Host[]) => appStore.getState().identityDocuments.setHosts(identityHash, change(hosts));

  const cancelEdit = () => {
    setTypedName(identity?.name ?? '');
    setEditing(false);
    setError(null);
  };

  // One edit of the identity document; a refusal or an exception shows in
  // the error line. True when it was made.
  const editIdentity = async (filter: object, update: object, failure: string) => {
    if (!rpc || !uid) return false;
    if (removed) {
      setError(removedWords(identity?.name ?? ''));
      return false;
    }
    try {
      const [err] = await rpc.request('document.edit', [uid, filter, update]);
      if (err) setError(errorText(err, failure));
      else onSaved?.();
      return !err;
    } catch (e) {
      setError((e as Error)?.message || failure);
      return false;
    }
  };

  const save = async () => {
    if (!rpc || !identity || !uid || nameTooLong(typedName)) return;
    setSaving(true);
    setError(null);
    const unchanged = typedName === (identity.name ?? '');
    if (!unchanged && !removed && !(await goOnDespiteRefusal(identityHash, identity.name ?? ''))) {
      setSaving(false);
      return;
    }
    if (unchanged || await editIdentity({ hash: uid }, { $set: { name: typedName } }, 'Failed to update identity')) {
      setEditing(false);
    }
    setSaving(false);
  };

  const hostFilter = (hex: string) => ({ hash: uid, 'hosts.hostId': Identifier.fromHex(hex) });

  const saveHostName = async (hex: string) => {
    if (!rpc || !identity || !uid || nameTooLong(typedHostName)) return;
    setSavingHost(true);
    try {
      if (!hosts.some((h) => hostHex(h) === hex)) {
        setError('Host not found');
        return;
      }
      if (await editIdentity(hostFilter(hex), { $set: { 'hosts.$.name': typedHostName } }, 'Failed to save host name')) {
        setHosts((list) => list.map((h) => (hostHex(h) === hex ? { ...h, name: typedHostName } : h)));
        setNamingHost(null);
      }
    } finally {
      setSavingHost(false);
    }
  };

  const togglePublic = async (hex: string, isPublic: boolean) => {
    if (!rpc || !identity || !uid || !hosts.some((h) => hostHex(h) === hex)) return;
    const update = isPublic ? { $unset: { 'hosts.$.public': '' } } : { $set: { 'hosts.$.public': true } };
    try {
      const [err] = await rpc.request('document.edit', [uid, hostFilter(hex), update]);
      if (err) return;
      setHosts((list) => list.map((h) => {
        if (hostHex(h) !== hex) return h;
        const { public: _was, ...rest } = h;
        return isPublic ? rest : { ...rest, public: true };
      }));
      onSaved?.();
    } catch (e) {
      setError((e as Error)?.message || 'Failed to toggle public');
    }
  };

  // The document is the authority for the identity's signers: dropping one
  // (and its device's hosts) from it reaches every device's core through
  // the signer and host pushes.
  const removeSigner = async (signerId: string, deviceName: string) => {
    if (!rpc || !identity || !uid) return;
    const yes = await uiStore.getState().confirm.show(removalQuestion(identity.name ?? '', deviceName, checkCodeOf(signerId)));
    if (!yes) return;
    setRemovingSigner(signerId);
    setError(null);
    await editIdentity({ hash: uid }, signerRemoval(signerId, identity.signers ?? [], identity.hosts ?? []), 'Failed to remove signer');
    setRemovingSigner(null);
  };

  // The core removes an identity and its keys from this device.
  const deleteIdentity = async () => {
    if (!rpc) return;
    setDeleting(true);
    setError(null);
    try {
      const [err, data] = await rpc.velk('identity.remove', [Identifier.fromHex(identityHash)]);
      if (err || data === false) {
        setError(errorText(err, 'Failed to delete identity'));
        setConfirmingDelete(false);
        return;
      }
      setConfirmingDelete(false);
      await appStore.getState().updateIdentity();
      onSaved?.();
      uiStore.getState().aside.pop();
    } catch (e) {
      setError((e as Error)?.message || 'Failed to delete identity');
      setConfirmingDelete(false);
    } finally {
      setDeleting(false);
    }
  };

  if (loading) return <div className={styles.loading}>Loading identity...</div>;
  if (!identity) return <div className={`${styles.container} ${styles.error}`}>Identity not found</div>;
  const signers = identity.signers ?? [];
  const rights = signerRights(signers.find((s) => toHex(s.signerId as string) === thisSigner)?.permissions);
  // Never this device's own signer, nor the identity's last one.
  const removable = (id: string) => rights.removeSigners && signers.length > 1 && thisSigner !== undefined && id !== thisSigner;

  return (
    <div className={styles.container} data-testid="identity-editor">
      <div className={styles.header}>
        <div className={styles.avatar}><PersonIcon /></div>
        <div className={styles.headerInfo}>
          {editing
            ? <input className={styles.nameInput} placeholder="Identity name" autoFocus data-testid="identity-edit-name" aria-label="Identity name"
                value={typedName} onChange={(e) => setTypedName(e.target.value)} />
            : <h2 className={styles.headerText}>{identity.name}</h2>}
          <div className={styles.signerCount}><DevicesIcon /> {signers.length} {signers.length === 1 ? 'signer' : 'signers'}</div>
        </div>
        <div className={styles.headerActions}>
          {!editing && rights.modify && <button className={styles.editButton} title="Edit" aria-label="Edit" data-testid="identity-edit-button" onClick={() => { setTypedName(identity.name ?? ''); setEditing(true); }}><PencilIcon /></button>}
          {onClose && <button className={styles.closeButton} title="Close" aria-label="Close" onClick={onClose}><CloseIcon /></button>}
        </div>
      </div>
      {(error ?? loadError) && <div className={styles.error} role="alert">{error ?? loadError}</div>}
      {editing && <NameTooLongNote name={typedName} />}
      {editing && (
        <div className={styles.editActions}>
          <button className={styles.saveButton} data-testid="identity-save-button" disabled={saving || nameTooLong(typedName)} onClick={() => void save()}><SaveIcon />{saving ? 'Saving...' : 'Save'}</button>
          <button className={styles.cancelButton} disabled={saving} onClick={cancelEdit}>Cancel</button>
        </div>
      )}
      {devMode && hosts.length > 0 && (
        <div className={styles.section}>
          <div className={styles.label}>Hosts ({hosts.length}) <RouterIcon className={styles.hostsIcon} /></div>
          {hosts.map((h) => {
            const hex = hostHex(h);
            return (
              <div className={styles.hostItem} key={hex} data-testid="editor-host">
                <LaptopIcon className={styles.hostIcon} />
                <div className={styles.hostInfo}>
                  {namingHost === hex ? (
                    <>
                      <div className={styles.hostEditRow}>
                        <input className={styles.hostNameInput} placeholder="Host name" autoFocus aria-label="Host name" value={typedHostName}
                          onChange={(e) => setTypedHostName(e.target.value)}
                          onKeyDown={(e) => {
                            if (e.key === 'Enter') void saveHostName(hex);
                            else if (e.key === 'Escape') setNamingHost(null);
                          }} />
                        <button className={styles.saveButton} disabled={savingHost || nameTooLong(typedHostName)} onClick={() => void saveHostName(hex)}>{savingHost ? '...' : 'Save'}</button>
                        <button className={styles.cancelButton} disabled={savingHost} onClick={() => setNamingHost(null)}>Cancel</button>
                      </div>
                      <NameTooLongNote name={typedHostName} />
                    </>
                  ) : (
                    <div className={styles.hostName}>
                      {h.name ? h.name : <span className={styles.unnamed}>(unnamed)</span>}
                      {thisHost !== null && hex === thisHost && <span className={styles.currentBadge}>This host</span>}
                      {rights.modify && (
                        <button className={styles.hostEditButton} title="Edit host name" aria-label="Edit host name"
                          onClick={() => { setTypedHostName(h.name ?? ''); setNamingHost(hex); }}><PencilIcon /></button>
                      )}
                    </div>
                  )}
                  <div className={styles.hostMeta}><span className={styles.hostId}>{hex.slice(0, 8)}...</span>{h.role && <span className={styles.hostRole}>{h.role}</span>}</div>
                  {(h.transports ?? []).map((t) => <code className={styles.transport} key={t}>{t}</code>)}
                  {rights.modify && (
                    <button className={`${styles.publicToggle} ${h.public ? styles.isPublic : ''}`}
                      title={h.public ? 'Public — visible in DHT. Click to hide.' : 'Hidden — not published to DHT. Click to make public.'}
                      onClick={() => void togglePublic(hex, Boolean(h.public))}>
                      {h.public ? <><GlobeIcon /> Public</> : <><GlobeOffIcon /> Hidden</>}
                    </button>
                  )}
                </div>
              </div>
            );
          })}
        </div>
      )}
      {devMode && (
        <EditorSigners signers={signers} hosts={hosts} open={signersOpen} onToggle={() => setSignersOpen(!signersOpen)}
          thisSigner={thisSigner} removable={removable} removing={removingSigner} onRemove={(id, name) => void removeSigner(id, name)} />
      )}
      <div className={styles.actions}>
        {devMode && (
          <button className={styles.inspectButton} data-testid="identity-inspect"
            onClick={() => uiStore.getState().modal.open(<DocumentInspector hash={identityHash} />)}><InfoIcon /> Inspect Document</button>
        )}
        {confirmingDelete ? (
          <>
            <span>Delete identity?</span>
            <button className={styles.confirmYes} disabled={deleting} onClick={() => void deleteIdentity()}>{deleting ? '...' : 'Yes'}</button>
            <button className={styles.confirmNo} disabled={deleting} onClick={() => setConfirmingDelete(false)}>No</button>
          </>
        ) : (
          <button className={styles.deleteButton} data-testid="identity-editor-delete" onClick={() => setConfirmingDelete(true)}><BinIcon /> Delete</button>
        )}
      </div>
    </div>
  );
}
