// A contact in the aside: name, presence and identifier; in developer mode
// the signers and hosts the core knows for it. Removes the contact.
import { useEffect, useState } from 'react';
import { DevicesIcon, KeyIcon, PersonIcon, RouterIcon } from '../components/icons';
import { bytesEqual, toHex } from '../rpc/identifier';
import { actionAttributes } from '../store/actionCatalog';
import { appStore, useAppStore } from '../store/appStore';
import { useDevMode } from '../store/devMode';
import { errorText } from '../store/outcome';
import { useLinkedIdentities } from '../store/presence';
import type { IdentityRow } from '../store/types';
import { uiStore } from '../store/uiStore';
import styles from './views.module.css';

interface Details {
  signers?: { name?: string; signerId?: unknown }[];
  hosts?: { role?: string; transports?: string[] }[];
}

export function ContactDetails({ contact }: { contact: Pick<IdentityRow, 'uid' | 'name'> }) {
  const rpc = useAppStore((s) => s.rpc);
  const current = useAppStore((s) => s.identity);
  const hex = toHex(contact.uid);
  const online = useLinkedIdentities().has(hex);
  const devMode = useDevMode();
  const [details, setDetails] = useState<Details | null>(null);
  const [loading, setLoading] = useState(false);
  const [removing, setRemoving] = useState(false);

  useEffect(() => {
    if (!rpc) return;
    let gone = false;
    setLoading(true);
    rpc.velk('identity.get', [contact.uid])
      .then(([err, data]) => { if (!gone && !err && data) setDetails(data as Details); })
      .catch((e) => console.error('Failed to load identity details:', e))
      .finally(() => { if (!gone) setLoading(false); });
    return () => { gone = true; };
  }, [rpc, hex]);

  const remove = async () => {
    const link = appStore.getState().rpc;
    if (!link) return;
    const ui = uiStore.getState();
    const confirmed = await ui.confirm.show({
      title: 'Remove Contact',
      message: `Are you sure you want to remove "${contact.name || 'this contact'}" from your contacts?`,
      confirmText: 'Remove',
      danger: true,
    });
    if (!confirmed) return;
    setRemoving(true);
    try {
      // Not the core's identity.remove alone: the owner's contact documents
      // would bring the contact back (see PeoplePage).
      const [err, data] = await link.request('contact.remove', [contact.uid]);
      if (err || data === false) {
        console.error('Failed to remove contact:', err ?? data);
        ui.toast.error(`Failed to remove contact: ${errorText(err, 'Unknown error')}`, err ?? data);
        return;
      }
      await appStore.getState().updateIdentity();
      uiStore.getState().aside.pop();
    } catch (e) {
      console.error('Failed to remove contact:', e);
      ui.toast.error('Failed to remove contact', e);
    } finally {
      setRemoving(false);
    }
  };

  const signers = details?.signers ?? [];
  const hosts = details?.hosts ?? [];
  return (
    <article className={styles.knownUser} data-testid="contact-details">
      <div className={styles.header}>
        <div className={styles.avatar}><PersonIcon /></div>
        <div className={styles.headerInfo}>
          <div className={styles.nameRow}>
            <span className={styles.alias}>{contact.name || 'Unknown'}</span>
            {online && <span className={styles.onlineBadge}>online</span>}
          </div>
          <div className={styles.uid}>{hex.slice(0, 12)}...{hex.slice(-8)}</div>
        </div>
      </div>
      {devMode && loading && <div className={styles.loading}>Loading details...</div>}
      {devMode && details && (
        <>
          {signers.length > 0 && (
            <div className={styles.detailSection}>
              <div className={styles.sectionHeader}><KeyIcon size={13} />Signers ({signers.length})</div>
              {signers.map((s, i) => (
                <div className={styles.signerItem} key={i}>
                  <span>{s.name || 'Unnamed'}</span>
                  <span className={styles.signerKey}>{s.signerId ? toHex(s.signerId as string).slice(0, 12) : ''}...</span>
                </div>
              ))}
            </div>
          )}
          {hosts.length > 0 ? (
            <div className={styles.detailSection}>
              <div className={styles.sectionHeader}><RouterIcon size={13} />Hosts ({hosts.length})</div>
              {hosts.map((h, i) => (
                <div className={styles.hostItem} key={i}>
                  <span><DevicesIcon /> {h.role || 'device'}</span>
                  {(h.transports ?? []).map((t) => <code className={styles.transport} key={t}>{t}</code>)}
                </div>
              ))}
            </div>
          ) : <div className={styles.noHosts}><RouterIcon /> No host information available</div>}
        </>
      )}
      {!bytesEqual(current?.uid, contact.uid) && (
        <div className={styles.actions}>
          <button className={styles.removeButton} {...actionAttributes('contact.remove')} disabled={removing} onClick={() => void remove()}>
            {removing ? 'Removing...' : 'Remove Contact'}
          </button>
        </div>
      )}
    </article>
  );
}
