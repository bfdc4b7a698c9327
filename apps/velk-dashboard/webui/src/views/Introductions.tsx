// Introducing one contact to another, and the introductions waiting for the
// owner's answer.
import { useState } from 'react';
import { CheckIcon, ChevronDownIcon, ChevronUpIcon, CloseIcon, GroupIcon, PersonIcon } from '../components/icons';
import { bytesEqual, Identifier, toHex } from '../rpc/identifier';
import { appStore, useAppStore } from '../store/appStore';
import type { IdentityRow } from '../store/types';
import { uiStore } from '../store/uiStore';
import styles from './views.module.css';

export function IntroduceModal({ contact }: { contact: Pick<IdentityRow, 'uid' | 'name'> }) {
  const contacts = useAppStore((s) => s.contacts);
  const [chosen, setChosen] = useState<Identifier | null>(null);
  const [reason, setReason] = useState('');
  const [sending, setSending] = useState(false);
  const candidates = contacts.filter((c) => !c.privkey && c.uid && !bytesEqual(c.uid, contact.uid));

  const send = async () => {
    if (!chosen || reason.trim() === '') return;
    setSending(true);
    const outcome = await appStore.getState().introduction.create(contact.uid, chosen, reason.trim());
    setSending(false);
    const ui = uiStore.getState();
    if (outcome.ok) {
      ui.toast.success('Introduction sent');
      ui.modal.pop();
    } else {
      ui.toast.error('Failed to create introduction', outcome.details ?? outcome.error);
    }
  };

  return (
    <div className={styles.introduce} data-testid="introduce-modal">
      <h2 className={styles.title}>Introduce {contact.name}</h2>
      <p className={styles.description}>Choose someone to introduce to {contact.name}. Both parties will need to accept before contact details are exchanged.</p>
      <div className={styles.field}>
        <span className={styles.label}>Introducing:</span>
        <div className={styles.selectedContact}><PersonIcon className={styles.selectedContactIcon} />{contact.name}</div>
      </div>
      <div className={styles.field}>
        <span className={styles.label}>To:</span>
        {candidates.length === 0 ? <p className={styles.description}>No other contacts available.</p> : (
          <div className={styles.contactList}>
            {candidates.map((c) => {
              const selected = bytesEqual(chosen, c.uid);
              return (
                <button key={toHex(c.uid)} className={`${styles.contactItem} ${selected ? styles.selected : ''}`} onClick={() => setChosen(c.uid)} aria-pressed={selected}>
                  <PersonIcon className={styles.contactIcon} /><span className={styles.contactName}>{c.name}</span>
                  {selected && <CheckIcon className={styles.checkIcon} />}
                </button>
              );
            })}
          </div>
        )}
      </div>
      <label className={styles.field}>
        <span className={styles.label}>Reason:</span>
        <textarea className={styles.reasonInput} rows={2} placeholder="Why should they connect?" value={reason} onChange={(e) => setReason(e.target.value)} />
      </label>
      <div className={styles.actions}>
        <button className={styles.cancelButton} onClick={() => uiStore.getState().modal.pop()}>Cancel</button>
        <button className={styles.confirmButton} disabled={!chosen || reason.trim() === '' || sending} onClick={() => void send()}>
          {sending ? 'Sending...' : 'Send Introduction'}
        </button>
      </div>
    </div>
  );
}

export function IntroductionsSection() {
  const all = useAppStore((s) => s.introduction.requests);
  const [expanded, setExpanded] = useState(true);
  const pending = all.filter((r) => r.status === 'pending');
  if (pending.length === 0) return null;
  const decide = async (hash: string, accept: boolean) => {
    const store = appStore.getState().introduction;
    const id = Identifier.fromHex(hash);
    const outcome = await (accept ? store.accept(id) : store.decline(id));
    if (!outcome.ok) uiStore.getState().toast.error(`Could not answer the introduction: ${outcome.error}`, outcome.details ?? outcome.error);
  };
  return (
    <div className={styles.section} data-testid="introductions">
      <button className={styles.sectionToggle} onClick={() => setExpanded(!expanded)} aria-expanded={expanded}>
        <span className={styles.sectionTitle}><GroupIcon /> Introductions <span className={styles.badge}>{pending.length}</span></span>
        {expanded ? <ChevronUpIcon /> : <ChevronDownIcon />}
      </button>
      {expanded && (
        <div className={styles.sectionContent}>
          {pending.map((r) => (
            <div className={styles.pendingItem} key={r.hash}>
              <span className={styles.avatar}><GroupIcon /></span>
              <span className={styles.pendingText}>
                <span className={styles.pendingName}>Meet {r.aboutName}</span>
                <span className={styles.pendingType}>{r.reason}</span>
              </span>
              <button className={styles.acceptButton} onClick={() => void decide(r.hash, true)}><CheckIcon /> Accept</button>
              <button className={styles.declineButton} onClick={() => void decide(r.hash, false)}><CloseIcon /> Decline</button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
