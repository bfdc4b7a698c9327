// Under an identity card: its pending requests with Accept and Decline, and
// its contacts, online first, with a filter for long lists.
import { actionAttributes } from '../store/actionCatalog';
import type { IdentityRow, RequestRow } from '../store/types';
import {
  CheckIcon, ChevronDownIcon, ChevronUpIcon, CloseIcon, DevicesIcon, GroupIcon, PersonAddIcon, PersonIcon,
  PersonRemoveIcon, SearchIcon,
} from './icons';
import styles from './PeoplePage.module.css';

export interface ContactEntry {
  velkIdentity: IdentityRow;
  identity: string;
  displayName: string;
  isOnline: boolean;
  /** Added on another device of the owner's: the contact's devices do not know this one. */
  learntElsewhere?: boolean;
}

/** What to do about a contact whose devices refuse this one. */
export function unknownHereText(name: string): string {
  return `${name}'s devices don't know this device yet: ${name} was added on another of your devices. `
    + 'To reach them from here, ask them to remove you, then add them again from this device (Add contact). '
    + 'Until then you reach them from your other devices.';
}

export const FILTER_THRESHOLD = 10;

export function PendingRequests({ requests, onAccept, onDecline }: {
  requests: RequestRow[];
  onAccept(r: RequestRow): void;
  onDecline(r: RequestRow): void;
}) {
  if (requests.length === 0) return null;
  return (
    <div className={styles.identityContactsSection} data-testid="pending-requests">
      <div className={`${styles.contactsToggle} ${styles.static}`}>
        <PersonAddIcon /> {requests.length} pending {requests.length === 1 ? 'request' : 'requests'}
      </div>
      <div className={styles.contactList}>
        {requests.map((r, i) => {
          const join = r.kind === 'join';
          return (
            <div className={styles.pendingItem} key={i} data-testid="pending-item">
              <span className={styles.avatar}>{join ? <DevicesIcon /> : <PersonIcon />}</span>
              <span className={styles.pendingText}>
                <span className={styles.pendingName}>{join ? (r.device || 'A device') : r.name}</span>
                <span className={styles.pendingType}>{join ? `Wants to sign in · check code ${r.fingerprint || '?'}` : 'Contact request'}</span>
              </span>
              <button className={styles.acceptButton} {...actionAttributes('contact.acceptRequest')} onClick={() => onAccept(r)}><CheckIcon /> Accept</button>
              <button className={styles.declineButton} {...actionAttributes('contact.declineRequest')} onClick={() => onDecline(r)}><CloseIcon /> Decline</button>
            </div>
          );
        })}
      </div>
    </div>
  );
}

export function ContactsBlock({ contacts, expanded, filter, devMode, onToggle, onFilter, onOpen, onIntroduce, onRemove }: {
  contacts: ContactEntry[];
  expanded: boolean;
  filter: string;
  devMode: boolean;
  onToggle(): void;
  onFilter(text: string): void;
  onOpen(c: ContactEntry): void;
  onIntroduce(c: ContactEntry): void;
  onRemove(c: ContactEntry): void;
}) {
  if (contacts.length === 0) return null;
  const needle = filter.toLowerCase();
  // Shown while the list is folded too: nothing else tells why the contact stays offline here.
  const unknownHere = contacts.filter((c) => c.learntElsewhere && !c.isOnline);
  const shown = filter ? contacts.filter((c) => c.displayName.toLowerCase().includes(needle)) : contacts;
  return (
    <div className={styles.identityContactsSection} data-testid="identity-contacts">
      <button className={styles.contactsToggle} onClick={onToggle} aria-expanded={expanded} data-testid="contacts-toggle">
        <GroupIcon /> {contacts.length} {contacts.length === 1 ? 'contact' : 'contacts'} {expanded ? <ChevronUpIcon /> : <ChevronDownIcon />}
      </button>
      {unknownHere.map((c) => (
        <div className={styles.contactNote} key={c.identity} role="note" data-testid="contact-unknown-here">{unknownHereText(c.displayName)}</div>
      ))}
      {expanded && (
        <>
          {contacts.length > FILTER_THRESHOLD && (
            <div className={styles.contactSearchRow}>
              <SearchIcon className={styles.contactSearchIcon} />
              <input className={styles.contactSearchInput} placeholder="Filter contacts..." aria-label="Filter contacts" value={filter}
                onClick={(e) => e.stopPropagation()} onChange={(e) => onFilter(e.target.value)} />
            </div>
          )}
          <div className={styles.contactList}>
            {shown.map((c) => {
              const { title: _title, ...removeAttrs } = actionAttributes('contact.remove');
              return (
                <div key={c.identity} className={`${styles.contactRow} ${devMode ? styles.clickable : ''}`} {...actionAttributes('contact.view')}
                  onClick={devMode ? () => onOpen(c) : undefined}>
                  <span className={`${styles.contactDot} ${c.isOnline ? styles.online : ''}`} />
                  <span className={styles.contactRowName}>{c.displayName}</span>
                  <button className={styles.introduceButton} title={`Introduce ${c.displayName}`} aria-label={`Introduce ${c.displayName}`}
                    onClick={(e) => { e.stopPropagation(); onIntroduce(c); }}><GroupIcon /></button>
                  <button className={`${styles.introduceButton} ${styles.contactRemoveButton}`} {...removeAttrs} title={`Remove ${c.displayName}`}
                    onClick={(e) => { e.stopPropagation(); onRemove(c); }}><PersonRemoveIcon /></button>
                </div>
              );
            })}
            {filter !== '' && shown.length === 0 && <div className={styles.contactRowEmpty}>No matches</div>}
          </div>
        </>
      )}
    </div>
  );
}
