// One of the owner's identities on the People page: name, devices with their
// reachability, contacts, directory and join-window state, and its menu.
import type { ReactNode } from 'react';
import { toHex } from '../rpc/identifier';
import { useAppStore } from '../store/appStore';
import { removedWords } from '../store/identityDocumentsSlice';
import { refusedWords } from '../store/refusedDevice';
import { useLinkedHosts } from '../store/presence';
import {
  CheckCircleIcon, DevicesIcon, GlobeIcon, GlobeOffIcon, GroupIcon, LinkIcon, LinkOffIcon, MoreIcon, PencilIcon,
  PersonAddIcon, PersonIcon, BinIcon,
} from './icons';
import styles from './PeoplePage.module.css';

export interface HostRef {
  hostId?: unknown;
  host_id?: unknown;
  name?: string;
}

export interface PageRow {
  hash: string;
  name: string;
  hosts: HostRef[];
  hasVelkIdentity: boolean;
  // This device was removed from the identity.
  removed: boolean;
  // Its other devices refuse this one: it was probably removed.
  refused: boolean;
}

// The module exports hostDot_self and its kin under camel-case names.
const DOT_CLASS = { self: styles.hostDotSelf, online: styles.hostDotOnline, offline: styles.hostDotOffline };

const STATUS_TITLE = { self: 'This device', online: 'Online', offline: 'Offline' };

// Online exactly while Settings → Connections lists a link to the device.
function HostDot({ host }: { host: HostRef }) {
  const localHid = useAppStore((s) => s.localHid);
  const linked = useLinkedHosts();
  const raw = host.hostId ?? host.host_id;
  const id = raw ? toHex(raw as string) : '';
  const status = localHid && localHid === id ? 'self' : linked.has(id) ? 'online' : 'offline';
  const title = (host.name ? `${host.name} — ` : '') + STATUS_TITLE[status];
  return <span className={`${styles.hostDot} ${DOT_CLASS[status]}`} title={title} data-status={status} />;
}

interface CardProps {
  row: PageRow;
  contactCount: number;
  published: boolean;
  focused: boolean;
  devMode: boolean;
  menuOpen: boolean;
  joinCode: string | null;
  countdown: string | null;
  renaming: boolean;
  renameInput: ReactNode;
  // Under the rename input: what is wrong with the name typed, if anything.
  renameNote?: ReactNode;
  onOpen(): void;
  onToggleMenu(): void;
  onPublish(): void;
  onUnpublish(): void;
  onShowCode(): void;
  onCloseJoin(): void;
  onRename(): void;
  onDelete(): void;
  onAddContact(): void;
}

const stop = (e: { stopPropagation(): void }) => e.stopPropagation();

export function IdentityCard(p: CardProps) {
  const { row } = p;
  const count = row.hosts.length;
  const item = (fn: () => void) => () => { p.onToggleMenu(); fn(); };
  return (
    <>
      <div className={`${styles.identityCard} ${p.focused ? styles.focused : ''} ${p.devMode ? styles.clickable : ''}`}
        data-testid={`identity-card-${row.hash.slice(0, 8)}`} onClick={p.devMode ? p.onOpen : undefined}>
        <div className={styles.identityIcon}><PersonIcon /></div>
        <div className={styles.identityText}>
          <div className={styles.identityName}>
            {p.renaming ? p.renameInput : <span className={styles.nameText} data-testid="identity-name" title={row.name}>{row.name}</span>}
            <CheckCircleIcon className={styles.velkStatus} title="Velk identity available" />
          </div>
          {p.renaming && p.renameNote}
          <div className={styles.identityMeta}>
            <span className={styles.signerCount}>
              <DevicesIcon /> {count} {count === 1 ? 'device' : 'devices'}
              <span className={styles.hostDots}>
                {row.hosts.map((h, i) => {
                  const raw = h.hostId ?? h.host_id;
                  return <HostDot key={raw ? toHex(raw as string) : i} host={h} />;
                })}
              </span>
            </span>
            {p.contactCount > 0 && (
              <span className={styles.contactCount}><GroupIcon /> {p.contactCount} {p.contactCount === 1 ? 'contact' : 'contacts'}</span>
            )}
          </div>
          {row.removed && <div className={styles.removedNotice} role="status" data-testid="identity-removed">{removedWords(row.name)}</div>}
          {!row.removed && row.refused && (
            <div className={styles.removedNotice} role="status" data-testid="identity-refused">{refusedWords(row.name)}</div>
          )}
        </div>
        {p.published && (
          <span className={styles.identityStatusIcon} title="Published to global directory" onClick={stop} data-testid="identity-published"><GlobeIcon /></span>
        )}
        {p.joinCode !== null && (
          <span className={styles.identityStatusIcon} data-testid="join-window-badge"
            title={`Join window open${p.countdown ? ` — closes in ${p.countdown}` : ''}. Click to show the code.`}
            onClick={(e) => { stop(e); p.onShowCode(); }}>
            <LinkIcon /> <span className={styles.joinCode}>{p.joinCode}</span>
          </span>
        )}
        <div className={styles.kebabWrap} onClick={stop}>
          <button className={styles.kebabButton} title="More actions" aria-label="More actions" aria-haspopup="menu" aria-expanded={p.menuOpen}
            data-testid="identity-menu" onClick={p.onToggleMenu}><MoreIcon /></button>
          {p.menuOpen && (
            <div className={styles.kebabMenu} role="menu">
              {p.published
                ? <button className={styles.kebabItem} role="menuitem" onClick={item(p.onUnpublish)}><GlobeOffIcon />Unpublish from directory</button>
                : <button className={styles.kebabItem} role="menuitem" onClick={item(p.onPublish)} data-testid="identity-publish"><GlobeIcon />Publish to directory</button>}
              {p.joinCode !== null && (
                <button className={styles.kebabItem} role="menuitem" onClick={item(p.onCloseJoin)} data-testid="identity-close-join"><LinkOffIcon /> Close join window</button>
              )}
              <button className={styles.kebabItem} role="menuitem" data-testid="identity-rename" onClick={item(p.onRename)}><PencilIcon /> Rename</button>
              <button className={`${styles.kebabItem} ${styles.kebabItemDanger}`} role="menuitem" data-testid="identity-delete" onClick={item(p.onDelete)}><BinIcon /> Delete identity</button>
            </div>
          )}
        </div>
        {p.devMode && <span className={styles.identityArrow}>›</span>}
      </div>
      <div className={styles.cardActions} onClick={stop}>
        <button className={styles.cardAction} data-testid="card-add-device" onClick={p.onShowCode}><DevicesIcon /> Add device</button>
        <button className={styles.cardAction} data-testid="card-add-contact" onClick={p.onAddContact}><PersonAddIcon /> Add contact</button>
      </div>
    </>
  );
}
