// Under an identity card: the contact requests it sent that are on their
// way, and those the other side refused or declined, said in plain words
// until the owner dismisses them.
import { toHex } from '../rpc/identifier';
import type { EndedRequest, SentRequestRow } from '../store/types';
import { CloseIcon, ErrorIcon, PersonIcon, PersonAddIcon } from './icons';
import { askedName, requestEndWords } from './requestEndWords';
import styles from './PeoplePage.module.css';

export function SentRequests({ onItsWay, ended, own, onDismiss }: {
  onItsWay: SentRequestRow[];
  ended: EndedRequest[];
  /** The identity's name. */
  own: string;
  onDismiss(e: EndedRequest): void;
}) {
  const waiting = onItsWay.filter((r) => r.kind !== 'join');
  if (waiting.length === 0 && ended.length === 0) return null;
  return (
    <div className={styles.identityContactsSection} data-testid="sent-requests">
      <div className={`${styles.contactsToggle} ${styles.static}`}><PersonAddIcon /> Requests you sent</div>
      <div className={styles.contactList}>
        {ended.map((e) => (
          <div className={styles.pendingItem} key={`${e.luid}-${e.ruid}`} data-testid="sent-request-ended" role="alert">
            <span className={`${styles.avatar} ${styles.endedAvatar}`}><ErrorIcon /></span>
            <span className={styles.pendingText}>
              <span className={styles.pendingName}>{askedName(e)} — {e.declined ? 'declined' : 'refused'}</span>
              <span className={styles.endedWords}>{requestEndWords(e, own)}</span>
            </span>
            <button className={styles.introduceButton} title="Dismiss" aria-label={`Dismiss the answer of ${askedName(e)}`}
              onClick={() => onDismiss(e)}><CloseIcon /></button>
          </div>
        ))}
        {waiting.map((r) => (
          <div className={styles.pendingItem} key={toHex(r.ruid)} data-testid="sent-request">
            <span className={styles.avatar}><PersonIcon /></span>
            <span className={styles.pendingText}>
              <span className={styles.pendingName}>{r.name || 'Someone'}</span>
              <span className={styles.pendingType}>Request on its way · waiting for {r.name || 'them'} to accept</span>
            </span>
          </div>
        ))}
      </div>
    </div>
  );
}
