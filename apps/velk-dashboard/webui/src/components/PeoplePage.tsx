// The owner's identities as cards, each with its devices, directory and
// join-window state, its pending requests and its contacts; banners for a
// locked join window and an app's admin request; pending introductions.
// Embedded in the onboarding it shows only the banners and the way on.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Identifier, toHex } from '../rpc/identifier';
import { actionAttributes } from '../store/actionCatalog';
import { appStore, useAppStore } from '../store/appStore';
import { useDevMode } from '../store/devMode';
import { useLinkedIdentities } from '../store/presence';
import { loadJoinTempUids } from '../store/joinTempUids';
import { removedWords } from '../store/identityDocumentsSlice';
import { goOnDespiteRefusal, refusedHere } from '../store/refusedDevice';
import { nameTooLong } from '../store/names';
import { errorText } from '../store/outcome';
import type { IdentityRow, RequestRow } from '../store/types';
import { reportOutcome, uiStore } from '../store/uiStore';
import { AddContactModal } from '../views/AddContactModal';
import { ContactDetails } from '../views/ContactDetails';
import { useDirectoryState } from '../views/directoryState';
import { IdentityEditor } from '../views/IdentityEditor';
import { IntroduceModal, IntroductionsSection } from '../views/Introductions';
import { JoinCodeModal, useJoinWindowCountdown } from '../views/InviteQrView';
import { JoinDeviceModal } from '../views/JoinDeviceFlow';
import { AdminFocusBanner } from './AdminFocusBanner';
import { CheckIcon, LinkIcon, MoreIcon, PersonIcon, PlusIcon, RefreshIcon } from './icons';
import { IdentityCard, type PageRow } from './IdentityCard';
import { NameTooLongNote } from './NameHint';
import { ContactsBlock, PendingRequests, type ContactEntry } from './IdentityContacts';
import { SentRequests } from './SentRequests';
import { WaitingIdentityCard } from './WaitingIdentityCard';
import styles from './PeoplePage.module.css';

const ui = () => uiStore.getState();
const uidOf = (hash: string) => Identifier.fromHex(hash);

export function contactEntries(contacts: IdentityRow[], linked: Set<string>): ContactEntry[] {
  return contacts
    .filter((c) => !c.privkey && c.uid)
    .map((c) => {
      const identity = toHex(c.uid);
      return { velkIdentity: c, identity, displayName: c.name || 'Unknown', isOnline: linked.has(identity) };
    })
    .sort((a, b) => (a.isOnline === b.isOnline ? a.displayName.localeCompare(b.displayName) : a.isOnline ? -1 : 1));
}

export function PeoplePage({ embedded = false, onComplete }: { embedded?: boolean; onComplete?: () => void }) {
  const rpc = useAppStore((s) => s.rpc);
  const contacts = useAppStore((s) => s.contacts);
  const documentUpdate = useAppStore((s) => s.document.lastUpdate);
  const linked = useLinkedIdentities();
  const requests = useAppStore((s) => s.contactRequest.list);
  const sentList = useAppStore((s) => s.sentRequest.list);
  const endedList = useAppStore((s) => s.sentRequest.ended);
  const joinActive = useAppStore((s) => s.joinMode.activeIdentity);
  const joinCode = useAppStore((s) => s.joinMode.code);
  const locked = useAppStore((s) => s.joinMode.locked);
  const focus = useAppStore((s) => s.adminRequest.focus);
  const devMode = useDevMode();
  const directory = useDirectoryState();
  const countdown = useJoinWindowCountdown();

  const documents = useAppStore((s) => s.identityDocuments.list);
  const opened = useAppStore((s) => s.identityDocuments.opened);
  // This device's core's own identities: hex uid to name.
  const [own, setOwn] = useState<Map<string, string>>(new Map());
  // A document read whole (the editor's) is what the card shows too.
  const rows = useMemo<PageRow[]>(() => documents.map((r) => {
    const doc = opened[r.hash] ?? r;
    return {
      hash: r.hash, name: doc.name, hosts: doc.hosts, hasVelkIdentity: own.has(r.hash), removed: r.removed === true,
      refused: refusedHere({ contacts }, r.hash),
    };
  }), [documents, opened, own, contacts]);
  const ownHashes = rows.filter((r) => r.hasVelkIdentity).map((r) => r.hash).join(' ');
  // Own identities of the core whose identity document is not here yet.
  const [waiting, setWaiting] = useState<{ hash: string; name: string }[]>([]);
  const [loading, setLoading] = useState(true);
  const [pageError, setPageError] = useState<string | null>(null);
  const [contactSets, setContactSets] = useState<Record<string, Set<string>>>({});
  // Per own identity: contacts this device's core learnt from documents, whose devices do not know this one.
  const [learnt, setLearnt] = useState<Record<string, Set<string>>>({});
  const [published, setPublished] = useState<Record<string, boolean>>({});
  const [openMenu, setOpenMenu] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [renameText, setRenameText] = useState('');
  const [createOpen, setCreateOpen] = useState(false);
  const [createName, setCreateName] = useState('');
  const [creating, setCreating] = useState(false);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [filters, setFilters] = useState<Record<string, string>>({});
  const handledFocus = useRef<number | null>(null);
  const publishedRef = useRef(published);
  publishedRef.current = published;

  const load = useCallback(async () => {
    const link = appStore.getState().rpc;
    if (!link) return;
    setLoading(true);
    try {
      const listed = await appStore.getState().identityDocuments.refresh();
      if (!listed.ok) {
        setPageError(listed.error);
        return;
      }
      setPageError(null);
      const [coreErr, coreList] = await link.velk('identity.list', []);
      const mine = new Map<string, string>();
      if (!coreErr && Array.isArray(coreList)) {
        for (const c of coreList as IdentityRow[]) if (c.privkey && c.uid) mine.set(toHex(c.uid), c.name ?? '');
      }
      setOwn(mine);
      // A join's temporary identity never gets a document.
      const hashes = appStore.getState().identityDocuments.list.map((r) => r.hash);
      const listedHashes = new Set([...hashes, ...loadJoinTempUids()]);
      setWaiting([...mine].filter(([hash]) => !listedHashes.has(hash)).map(([hash, name]) => ({ hash, name })));
      const sets: Record<string, Set<string>> = {};
      for (const hash of hashes.filter((h) => mine.has(h))) {
        const [cErr, list] = await link.velk('identity.contact.list', [uidOf(hash)]);
        if (!cErr && Array.isArray(list)) {
          sets[hash] = new Set((list as { uid?: Identifier }[]).filter((c) => c.uid).map((c) => toHex(c.uid!)));
        }
      }
      setContactSets(sets);
      const elsewhere: Record<string, Set<string>> = {};
      for (const hash of Object.keys(sets)) {
        const [lErr, list] = await link.request('contact.learnt', [uidOf(hash)]);
        if (!lErr && Array.isArray(list)) elsewhere[hash] = new Set((list as Identifier[]).map((u) => toHex(u)));
      }
      setLearnt(elsewhere);
    } catch (e) {
      setPageError((e as Error)?.message || 'Failed to load identities');
    } finally {
      setLoading(false);
    }
  }, []);

  // Also on every document change: a waiting identity's document, and any
  // change another device made (a rename, a device removed), arrive through
  // sync as document changes, which the core's lists do not show.
  useEffect(() => { void load(); }, [rpc, contacts, documentUpdate, load]);
  useEffect(() => { if (rpc) void appStore.getState().contactRequest.refresh(); }, [rpc]);

  // Which of the owner's identities the directory holds.
  useEffect(() => {
    const hashes = ownHashes === '' ? [] : ownHashes.split(' ');
    if (!rpc || hashes.length === 0) return;
    let stale = false;
    void (async () => {
      const map: Record<string, boolean> = {};
      for (const hash of hashes) {
        try {
          const [err, data] = await rpc.request('directory.find', [uidOf(hash)]);
          map[hash] = !err && Array.isArray(data) && data.length > 0;
        } catch {
          map[hash] = false;
        }
      }
      if (!stale) setPublished(map);
    })();
    return () => { stale = true; };
  }, [ownHashes, rpc]);

  useEffect(() => {
    if (openMenu === null) return undefined;
    const close = (e: MouseEvent) => {
      if (!(e.target instanceof Element) || !e.target.closest(`.${styles.kebabWrap}`)) setOpenMenu(null);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [openMenu]);

  const showCode = async (row: PageRow) => {
    if (row.removed) {
      ui().toast.error(removedWords(row.name));
      return;
    }
    if (appStore.getState().joinMode.activeIdentity !== row.hash) {
      if (!(await goOnDespiteRefusal(row.hash, row.name))) return;
      const outcome = await appStore.getState().joinMode.enable(uidOf(row.hash));
      if (!outcome.ok || !outcome.value) {
        ui().toast.error('Could not open a join window', outcome.ok ? undefined : outcome.details ?? outcome.error);
        return;
      }
    }
    ui().modal.open(<JoinCodeModal uid={uidOf(row.hash)} name={row.name} />, { tag: 'join-code' });
  };

  // The toasts follow the outcome: nothing is announced that did not happen.
  const closeJoin = async (row: PageRow) => {
    const outcome = await appStore.getState().joinMode.disable(uidOf(row.hash));
    if (!outcome.ok) {
      reportOutcome(outcome, null, 'Could not close the join window');
      return;
    }
    ui().modal.closeTag('join-code');
    ui().toast.success('Join window closed');
  };

  const publish = async (row: PageRow) => {
    const outcome = await directory.publish(uidOf(row.hash));
    if (!reportOutcome(outcome, `${row.name} published to the directory`, 'Publish failed')) return;
    setPublished((p) => ({ ...p, [row.hash]: true }));
  };

  const unpublish = async (row: PageRow) => {
    const outcome = await directory.unpublish(uidOf(row.hash));
    if (!reportOutcome(outcome, null, 'Unpublish failed')) return;
    setPublished((p) => ({ ...p, [row.hash]: false }));
  };

  const addContact = async (row: PageRow) => {
    if (row.refused && !(await goOnDespiteRefusal(row.hash, row.name))) return;
    ui().modal.open(
      <AddContactModal uid={uidOf(row.hash)} name={row.name} published={publishedRef.current[row.hash]} onPublish={() => publish(row)} />,
      { tag: 'add-contact' },
    );
  };

  const commitRename = async (row: PageRow) => {
    const text = renameText.trim();
    // A name past the limit stays in the field with its note under it.
    if (nameTooLong(text)) return;
    setRenaming(null);
    const link = appStore.getState().rpc;
    if (!link || text === '' || text === row.name) return;
    if (row.removed) {
      ui().toast.error(removedWords(row.name));
      return;
    }
    if (!(await goOnDespiteRefusal(row.hash, row.name))) return;
    const uid = uidOf(row.hash);
    const [err, data] = await link.request('document.edit', [uid, { hash: uid }, { $set: { name: text } }]);
    if (err || data === false) ui().toast.error(`Rename failed: ${errorText(err, 'unknown error')}`, err ?? data);
    else await load();
  };

  // Deleting an identity is the core's identity.remove: it drops the
  // identity and its keys from this device.
  const deleteIdentity = async (row: PageRow) => {
    const confirmed = await ui().confirm.show({
      title: 'Delete Identity',
      message: `Delete "${row.name}" and its keys from this device? This cannot be undone.`,
      confirmText: 'Delete',
      danger: true,
    });
    const link = appStore.getState().rpc;
    if (!confirmed || !link) return;
    const [err, data] = await link.velk('identity.remove', [uidOf(row.hash)]);
    if (err || data === false) {
      ui().toast.error(`Delete failed: ${errorText(err, 'unknown error')}`, err ?? data);
      return;
    }
    // Nothing shown of it stays for a later join of it here.
    appStore.getState().sentRequest.forget(row.hash);
    await appStore.getState().updateIdentity();
    await load();
  };

  const create = async () => {
    const name = createName.trim();
    const link = appStore.getState().rpc;
    if (!link || name === '' || nameTooLong(name)) return;
    setCreating(true);
    setPageError(null);
    try {
      const [err, data] = await link.request('identity.create', [name]);
      if (err) {
        setPageError(errorText(err, 'Failed to create identity'));
        return;
      }
      setCreateOpen(false);
      setCreateName('');
      await load();
      const hash = (data as { hash?: unknown } | null)?.hash;
      if (hash) ui().aside.push(<IdentityEditor identityHash={toHex(hash as string)} onSaved={load} />);
    } catch (e) {
      setPageError((e as Error)?.message || 'Failed to create identity');
    } finally {
      setCreating(false);
    }
  };

  const removeContact = async (c: ContactEntry) => {
    const confirmed = await ui().confirm.show({
      title: 'Remove Contact',
      message: `Remove "${c.displayName}" from your contacts?`,
      confirmText: 'Remove',
      danger: true,
    });
    const link = appStore.getState().rpc;
    if (!confirmed || !link) return;
    // The backend's removal: the core forgets the contact, and so do the
    // contact documents that every device of the owner's keeps it by.
    const [err, data] = await link.request('contact.remove', [c.velkIdentity.uid]);
    if (err || data === false) ui().toast.error(`Failed to remove contact: ${errorText(err, 'unknown error')}`, err ?? data);
    else await load();
  };

  const decide = async (r: RequestRow, accept: boolean, row: PageRow) => {
    if (accept && r.kind === 'join' && !(await goOnDespiteRefusal(row.hash, row.name))) return;
    const store = appStore.getState().contactRequest;
    const outcome = await (accept ? store.accept(r.hash) : store.decline(r.hash));
    reportOutcome(outcome, null, accept ? 'Could not accept the request' : 'Could not decline the request');
  };

  // An app's admin request for one identity: act on it once its row is here.
  useEffect(() => {
    if (!focus || handledFocus.current === focus.requestId) return undefined;
    const row = rows.find((r) => r.hash === focus.uid && r.hasVelkIdentity);
    if (!row) return undefined;
    handledFocus.current = focus.requestId;
    if (focus.kind === 'contact') void addContact(row);
    else if (focus.kind === 'join') void showCode(row);
    const t = setTimeout(() => {
      document.querySelector(`[data-group="${row.hash}"]`)?.scrollIntoView?.({ behavior: 'smooth', block: 'start' });
    }, 50);
    return () => clearTimeout(t);
  }, [focus?.requestId, rows]);

  const entries = useMemo(() => contactEntries(contacts, linked), [contacts, linked]);
  const ownRows = rows.filter((r) => r.hasVelkIdentity);
  // An identity whose document has just arrived is no longer waiting, even
  // before the next load has asked the core again.
  const stillWaiting = waiting.filter((w) => !documents.some((d) => d.hash === w.hash));
  const focusRow = focus ? ownRows.find((r) => r.hash === focus.uid) ?? null : null;

  const banners = (
    <>
      {pageError && <div className={styles.error} role="alert">{pageError}</div>}
      {locked && (
        <div className={styles.error} data-testid="join-locked">
          The join window was closed after repeated wrong codes — someone may have tried to join with a guessed code. Open a new window when you're ready; it gets a fresh code.
          <button aria-label="Dismiss" onClick={() => appStore.getState().joinMode.setLocked(false)}>×</button>
        </div>
      )}
      {focus && (
        <AdminFocusBanner focus={focus} row={focusRow} joinCode={joinActive === focus.uid ? joinCode : null} countdown={countdown}
          onAddContact={() => focusRow && void addContact(focusRow)} onShowCode={() => focusRow && void showCode(focusRow)} />
      )}
    </>
  );

  return (
    <div className={`${styles.container} ${embedded ? styles.embedded : ''}`} data-testid="people-page">
      {banners}
      {!embedded && (
        <>
          <div className={styles.identityActions}>
            <button className={styles.identityRefreshButton} title="Refresh" aria-label="Refresh" disabled={loading} onClick={() => void load()}>
              <RefreshIcon className={loading ? styles.spinning : undefined} />
            </button>
            <div className={styles.kebabWrap}>
              <button className={styles.kebabButton} title="More actions" aria-label="More actions" aria-haspopup="menu" aria-expanded={openMenu === 'page'}
                data-testid="people-menu" onClick={() => setOpenMenu(openMenu === 'page' ? null : 'page')}><MoreIcon /></button>
              {openMenu === 'page' && (
                <div className={styles.kebabMenu} role="menu">
                  <button className={styles.kebabItem} role="menuitem" {...actionAttributes('identity.create')}
                    onClick={() => { setOpenMenu(null); setCreateOpen(true); }}><PlusIcon /> New Identity</button>
                  <button className={styles.kebabItem} role="menuitem" data-testid="people-join-device"
                    onClick={() => { setOpenMenu(null); ui().modal.open(<JoinDeviceModal />); }}><LinkIcon /> Sign in with another device</button>
                </div>
              )}
            </div>
          </div>
          <div className={`${styles.section} ${styles.sectionContent}`}>
            {createOpen && (
              <form className={styles.createForm} onSubmit={(e) => { e.preventDefault(); void create(); }}>
                <input className={styles.createInput} autoFocus placeholder="Identity name (e.g., Personal, Work)" data-testid="identity-name-input"
                  aria-label="Identity name" value={createName} onChange={(e) => setCreateName(e.target.value)} />
                <button type="submit" className={styles.createSubmitButton} data-testid="identity-create-submit"
                  disabled={creating || createName.trim() === '' || nameTooLong(createName.trim())}>
                  {creating ? 'Creating...' : 'Create'}
                </button>
                <button type="button" className={styles.createCancelButton} disabled={creating} onClick={() => { setCreateOpen(false); setCreateName(''); }}>Cancel</button>
              </form>
            )}
            {createOpen && <NameTooLongNote name={createName.trim()} />}
            {loading && rows.length === 0 && <div className={styles.message}>Loading identities...</div>}
            {!loading && ownRows.length === 0 && stillWaiting.length === 0 && (
              <div className={styles.empty}>
                <PersonIcon className={styles.emptyIcon} />
                <div>No identities yet</div>
                <div className={styles.emptyHint}>Create an identity to represent yourself.</div>
              </div>
            )}
            {ownRows.map((row) => {
              const set = contactSets[row.hash];
              // A removed device reaches nobody as the identity: no advice on how to.
              const mine = set ? entries.filter((c) => set.has(c.identity))
                .map((c) => (learnt[row.hash]?.has(c.identity) && !row.removed ? { ...c, learntElsewhere: true } : c)) : [];
              return (
                <div className={styles.identityGroup} key={row.hash} data-group={row.hash}>
                  <IdentityCard
                    row={row} contactCount={mine.length} published={published[row.hash] === true}
                    focused={focus?.uid === row.hash} devMode={devMode} menuOpen={openMenu === row.hash}
                    joinCode={joinActive === row.hash ? (joinCode ?? '') : null} countdown={countdown}
                    renaming={renaming === row.hash}
                    renameInput={(
                      <input className={styles.renameInput} autoFocus data-testid="identity-rename-input" aria-label="New name" value={renameText}
                        aria-invalid={nameTooLong(renameText.trim())}
                        onClick={(e) => e.stopPropagation()} onChange={(e) => setRenameText(e.target.value)}
                        onBlur={() => void commitRename(row)}
                        onKeyDown={(e) => {
                          // The key's default action would press the button of a question the commit asks.
                          if (e.key === 'Enter') {
                            e.preventDefault();
                            void commitRename(row);
                          } else if (e.key === 'Escape') setRenaming(null);
                        }} />
                    )}
                    renameNote={<NameTooLongNote name={renameText.trim()} />}
                    onOpen={() => ui().aside.push(<IdentityEditor identityHash={row.hash} onSaved={load} />)}
                    onToggleMenu={() => setOpenMenu((m) => (m === row.hash ? null : row.hash))}
                    onPublish={() => void publish(row)} onUnpublish={() => void unpublish(row)}
                    onShowCode={() => void showCode(row)} onCloseJoin={() => void closeJoin(row)}
                    onRename={() => { setRenameText(row.name); setRenaming(row.hash); }}
                    onDelete={() => void deleteIdentity(row)} onAddContact={() => void addContact(row)}
                  />
                  <PendingRequests requests={requests.filter((r) => toHex(r.luid) === row.hash)}
                    onAccept={(r) => void decide(r, true, row)} onDecline={(r) => void decide(r, false, row)} />
                  <SentRequests onItsWay={sentList.filter((r) => toHex(r.luid) === row.hash)}
                    ended={endedList.filter((e) => e.luid === row.hash)} own={row.name}
                    onDismiss={(e) => appStore.getState().sentRequest.forget(e.luid, e.ruid)} />
                  <ContactsBlock contacts={mine} expanded={expanded.has(row.hash)} filter={filters[row.hash] ?? ''} devMode={devMode}
                    onToggle={() => setExpanded((s) => {
                      const next = new Set(s);
                      if (!next.delete(row.hash)) next.add(row.hash);
                      return next;
                    })}
                    onFilter={(text) => setFilters((f) => ({ ...f, [row.hash]: text }))}
                    onOpen={(c) => ui().aside.push(<ContactDetails contact={c.velkIdentity} />)}
                    onIntroduce={(c) => ui().modal.open(<IntroduceModal contact={c.velkIdentity} />)}
                    onRemove={(c) => void removeContact(c)} />
                </div>
              );
            })}
            {stillWaiting.map((w) => <WaitingIdentityCard key={w.hash} hash={w.hash} name={w.name} />)}
          </div>
          <IntroductionsSection />
        </>
      )}
      {onComplete && (
        <div className={styles.continueSection}>
          <button className={styles.continueButton} data-testid="continue-to-app-button" onClick={onComplete}><CheckIcon /> Continue to App</button>
        </div>
      )}
    </div>
  );
}
