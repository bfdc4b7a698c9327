// The developer's view of one stored document: overview, sharing, history
// page by page, signatures and content; reload, soft delete and purge.
import { useCallback, useEffect, useState } from 'react';
import { CopyButton } from '../components/CopyButton';
import { BinCrossIcon, BinIcon, RefreshIcon } from '../components/icons';
import { JsonTree } from '../components/JsonTree';
import { Identifier, toHex } from '../rpc/identifier';
import { appStore, useAppStore } from '../store/appStore';
import { errorText } from '../store/outcome';
import { uiStore } from '../store/uiStore';
import {
  CollapsibleSection, formatTime, IdentityLabel, normalizeEdit, normalizeInspection, SharingView, short, SignatureList,
  summarizeUpdate, withoutType,
} from './inspectorParts';
import styles from './inspector.module.css';

type Json = Record<string, unknown>;
const COLLAPSED = ['share', 'write'];
export const EDIT_PAGE = 50;

export function DocumentInspector({ hash }: { hash: string | Identifier | Uint8Array }) {
  const rpc = useAppStore((s) => s.rpc);
  const hex = toHex(hash);
  const [inspection, setInspection] = useState<Json | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [edits, setEdits] = useState<Json[]>([]);
  const [states, setStates] = useState<unknown[]>([]);
  const [loadingMore, setLoadingMore] = useState(false);
  const [busy, setBusy] = useState(false);
  const docId = Identifier.fromHex(hex);

  const load = useCallback(async () => {
    const link = appStore.getState().rpc;
    if (!link) {
      setError('Not connected');
      setLoading(false);
      return;
    }
    setLoading(true);
    setError(null);
    try {
      const [err, data] = await link.request('debug.document.inspect', [Identifier.fromHex(hex)]);
      if (err) setError(errorText(err, 'Failed to load document'));
      else {
        const result = normalizeInspection(data);
        const versions = (result?.versions ?? null) as Json | null;
        setInspection(result);
        setEdits(Array.isArray(versions?.edits) ? (versions.edits as Json[]) : []);
        setStates(Array.isArray(versions?.states) ? versions.states : []);
      }
    } catch (e) {
      setError((e as Error)?.message || 'Failed to load document');
    } finally {
      setLoading(false);
    }
  }, [hex]);

  useEffect(() => { void load(); }, [load]);

  const loadMore = async () => {
    if (!rpc || !inspection) return;
    setLoadingMore(true);
    try {
      const [err, data] = await rpc.request('debug.document.edits', [docId, EDIT_PAGE, edits.length]);
      const page = data as { edits?: unknown; states?: unknown } | undefined;
      if (!err && Array.isArray(page?.edits)) {
        setEdits((e) => [...e, ...(page.edits as unknown[]).map(normalizeEdit) as Json[]]);
        setStates((s) => [...s, ...(Array.isArray(page.states) ? page.states : [])]);
      }
    } catch {
      // the button comes back for another try
    } finally {
      setLoadingMore(false);
    }
  };

  const type = typeof inspection?.type === 'string' ? inspection.type : null;
  const remove = async (purge: boolean) => {
    const ui = uiStore.getState();
    const owner = appStore.getState().identity;
    if (!rpc || (!purge && !owner?.uid)) return;
    const confirmed = await ui.confirm.show(purge ? {
      title: 'Purge from Local DB',
      message: `This permanently removes the ${type ?? 'document'} and its children from your local database. It may reappear if re-synced from a peer.`,
      confirmText: 'Purge', danger: true,
    } : {
      title: 'Delete Document',
      message: `Are you sure you want to delete this ${type ?? 'document'}? You can restore it from Settings → Trash.`,
      confirmText: 'Delete', danger: true,
    });
    if (!confirmed) return;
    setBusy(true);
    const [err, data] = purge
      ? await rpc.request('document.purge', [docId])
      : await rpc.request('document.delete', [owner!.uid, docId]);
    setBusy(false);
    if (err || data === false) setError(errorText(err, purge ? 'Failed to purge' : 'Failed to delete'));
    else ui.modal.pop();
  };

  const body = () => {
    if (loading) return <div className={styles.loading}>Loading...</div>;
    if (error) return <div className={styles.error} role="alert">{error}</div>;
    if (!inspection) return <div className={styles.error}>Document not found</div>;
    const versions = (inspection.versions ?? null) as Json | null;
    const editCount = typeof versions?.editCount === 'number' ? versions.editCount : 0;
    const owner = typeof inspection.owner === 'string' ? inspection.owner : null;
    const hashHex = String(inspection.hash ?? hex);
    const signatures = Array.isArray(inspection.signatures) ? inspection.signatures : [];
    const editBadge = versions ? `${edits.length} / ${editCount}` : String(edits.length);
    const moreButton = versions && edits.length < editCount && (
      <button className={styles.loadMoreButton} disabled={loadingMore} onClick={() => void loadMore()}>
        {loadingMore ? 'Loading...' : `Load more (${editCount - edits.length} remaining)`}
      </button>
    );
    const editHeader = (e: Json) => (
      <>
        {e.time !== undefined && <span className={styles.editTime}>{formatTime(e.time)}</span>}
        {typeof e.uid === 'string' && <span className={styles.editBy}>by <IdentityLabel uid={e.uid} /></span>}
      </>
    );
    return (
      <>
        <div className={styles.overviewGrid}>
          <div className={styles.overviewLeft}>
            <div className={styles.field}><span className={styles.label}>Type</span><span className={styles.typeTag}>{type}</span></div>
            <div className={styles.field}><span className={styles.label}>Hash</span><span className={styles.hashValue}>{short(hashHex, 12)}<CopyButton text={hashHex} /></span></div>
            <div className={styles.field}><span className={styles.label}>Created</span>{formatTime(inspection.created)}</div>
            {inspection.updated !== inspection.created && <div className={styles.field}><span className={styles.label}>Updated</span>{formatTime(inspection.updated)}</div>}
          </div>
          <div className={styles.overviewRight}>
            {owner && <div className={styles.field}><span className={styles.label}>Owner</span><IdentityLabel uid={owner} /></div>}
            <div className={styles.fieldSmall}><span className={styles.label}>UID</span><span className={styles.hashValueSmall}>{owner ? short(owner) : '...'}</span><CopyButton text={owner ?? ''} /></div>
          </div>
        </div>
        <CollapsibleSection title="Effective Sharing" defaultOpen>
          <div data-testid="effective-sharing">
            <SharingView share={inspection.share} rpc={rpc} />
            {/* A peer takes a document only with every signed entry of it. */}
            <p className={styles.shareHistory} data-testid="share-history-note">Sharing a document shares its history, including what it said before.</p>
          </div>
        </CollapsibleSection>
        <CollapsibleSection title="Raw Sharing Policy">
          {inspection.share ? <div className={styles.jsonContainer}><JsonTree data={inspection.share} maxDepth={4} /></div> : <div className={styles.empty}>No sharing policy</div>}
        </CollapsibleSection>
        <CollapsibleSection title="Version History" badge={versions ? editBadge : 0}>
          <div className={styles.versionList} data-testid="version-list">
            <div className={styles.versionItem}>
              <div className={styles.versionHeader}><span className={styles.versionNumber}>Original</span><span className={styles.versionTime}>{formatTime(inspection.created)}</span></div>
              <JsonTree data={withoutType(versions?.original ?? inspection.rendered)} maxDepth={5} collapsedKeys={COLLAPSED} />
            </div>
            {edits.map((e, i) => (
              <div className={styles.versionItem} key={typeof e.hash === 'string' ? e.hash : i} data-testid="version-item">
                <div className={styles.versionHeader}><span className={styles.versionNumber}>Edit</span>{editHeader(e)}</div>
                <JsonTree data={summarizeUpdate(e)} maxDepth={5} />
                {states[i] != null && (
                  <div className={styles.versionSection}>
                    <div className={styles.versionLabel}>Resulting content</div>
                    <JsonTree data={withoutType(states[i])} maxDepth={4} collapsedKeys={COLLAPSED} />
                  </div>
                )}
              </div>
            ))}
            {moreButton}
          </div>
        </CollapsibleSection>
        {edits.length > 0 && (
          <CollapsibleSection title="Edits Only" badge={editBadge}>
            <div className={styles.editsList}>
              {edits.map((e, i) => (
                <div className={styles.editItem} key={typeof e.hash === 'string' ? e.hash : i}>
                  <div className={styles.editHeader}><span className={styles.editNumber}>#{i + 1}</span>{editHeader(e)}</div>
                  <JsonTree data={summarizeUpdate(e)} maxDepth={5} />
                </div>
              ))}
              {moreButton}
            </div>
          </CollapsibleSection>
        )}
        <CollapsibleSection title="Signatures" defaultOpen badge={signatures.length}>
          <SignatureList signatures={inspection.signatures} documentHash={hashHex} rpc={rpc} />
        </CollapsibleSection>
        <CollapsibleSection title="Rendered Content">
          {inspection.rendered != null ? <JsonTree data={inspection.rendered} maxDepth={4} collapsedKeys={COLLAPSED} /> : <div className={styles.empty}>No rendered content</div>}
        </CollapsibleSection>
        <CollapsibleSection title="Raw Content"><JsonTree data={inspection.raw} maxDepth={4} collapsedKeys={COLLAPSED} /></CollapsibleSection>
      </>
    );
  };

  const actions = !loading && !error && inspection;
  return (
    <div className={styles.container} data-testid="document-inspector">
      <div className={styles.header}>
        <h2>Document Inspector</h2>
        <span className={styles.headerSpacer} />
        {actions && (
          <>
            <button className={styles.refreshButton} title="Refresh" aria-label="Refresh" onClick={() => void load()}><RefreshIcon /></button>
            <button className={styles.deleteButton} title="Soft delete (recoverable from Trash)" aria-label="Soft delete" disabled={busy} onClick={() => void remove(false)}><BinIcon size={18} /></button>
            <button className={styles.deleteButton} title="Purge from local DB (permanent)" aria-label="Purge" disabled={busy} onClick={() => void remove(true)}><BinCrossIcon size={18} /></button>
          </>
        )}
      </div>
      {body()}
    </div>
  );
}
