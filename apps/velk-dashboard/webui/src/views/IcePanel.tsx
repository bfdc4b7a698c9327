// The core's ICE upgrade slots and uTP sockets, with the ones that look stuck
// marked, and the details of one slot.
import { useEffect, useState } from 'react';
import { toHex, type Identifier } from '../rpc/identifier';
import { useAppStore } from '../store/appStore';
import type { IdentityRow } from '../store/types';
import { uiStore } from '../store/uiStore';
import styles from './diagnostics.module.css';

export const ICE_POLL_MS = 3000;

interface IceSlot {
  slot: number; state: string; upgradeState: string; luid?: Identifier; ruid?: Identifier; initiator: boolean;
  outgoingSwapped: boolean; incomingSwapped: boolean; hasUtpSocket: boolean; hasRelayConn: boolean;
  awaitingUtpAccept: boolean; pendingClose: boolean; retryCount: number; age: number; upgradeAge: number; pendingUtpBytes: number;
}
interface UtpSocket { slot: number; state: string; hasLibutp: boolean; hasIceAgent: boolean; bytesSent: number; bytesRecv: number; age: number }

export const isWedged = (s: IceSlot) => s.pendingClose || s.retryCount > 0;
export const isStale = (u: UtpSocket) => u.state === 'error' || (!u.hasIceAgent && u.age > 30) || (u.state !== 'connected' && u.age > 60);

function endName(contacts: IdentityRow[], uid?: Identifier) {
  if (!uid) return '?';
  const hex = toHex(uid);
  return contacts.find((c) => toHex(c.uid) === hex)?.name ?? `${hex.slice(0, 8)}…`;
}

export function IcePanel() {
  const rpc = useAppStore((s) => s.rpc);
  const contacts = useAppStore((s) => s.contacts);
  const [slots, setSlots] = useState<IceSlot[]>([]);
  const [sockets, setSockets] = useState<UtpSocket[]>([]);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!rpc) return undefined;
    let gone = false;
    const poll = async () => {
      const [err, data] = await rpc.velk('ice.list', []);
      if (gone) return;
      if (err) {
        setError((err as { msg?: string }).msg ?? String(err));
        setSlots([]);
        return;
      }
      setError(null);
      setSlots(Array.isArray(data) ? data as IceSlot[] : []);
      const [uErr, uData] = await rpc.velk('utp.list', []);
      if (!gone) setSockets(!uErr && Array.isArray(uData) ? uData as UtpSocket[] : []);
    };
    void poll();
    const t = setInterval(() => void poll(), ICE_POLL_MS);
    return () => { gone = true; clearInterval(t); };
  }, [rpc]);

  return (
    <div className="section">
      {error && <div className={styles.empty}>ice.list unavailable: {error} — likely an older velk-core build; restart Velk.</div>}
      <div className={styles.identityGroup}>
        <div className={styles.identityHeader}>ICE connections
          {slots.length > 0 && <span className={styles.identityHost}>{slots.length} slot{slots.length === 1 ? '' : 's'}</span>}
        </div>
        {!error && slots.length === 0 && <div className={styles.empty}>No ICE slots in use.</div>}
        {slots.map((s) => {
          const wedged = isWedged(s);
          const label = `${endName(contacts, s.luid)} → ${endName(contacts, s.ruid)}`;
          return (
            <div className={styles.connRow} key={s.slot} data-testid={`ice-slot-${s.slot}`}
              onClick={() => uiStore.getState().modal.open(<IceSlotDetails slot={s} label={label} />)}>
              <span className={`${styles.connDot} ${wedged ? styles.wedged : ''}`} title={wedged ? 'pending close / retrying' : s.state} />
              <span className={styles.connName}>{label}</span>
              <span className={styles.connMeta}>
                {wedged && <span className={styles.connWarn}>⚠</span>}
                <span>{s.initiator ? 'init' : 'resp'} · {s.state} · {s.upgradeState}</span><span>{s.age}s</span>
              </span>
            </div>
          );
        })}
      </div>
      <div className={styles.identityGroup}>
        <div className={styles.identityHeader}>uTP sockets{sockets.length > 0 && <span className={styles.identityHost}>{sockets.length}/32</span>}</div>
        {sockets.length === 0 && <div className={styles.empty}>No uTP slots in use.</div>}
        {sockets.map((u) => {
          const stale = isStale(u);
          return (
            <div className={styles.connRow} key={u.slot} data-testid={`utp-slot-${u.slot}`}>
              <span className={`${styles.connDot} ${stale ? styles.wedged : ''}`} title={stale ? 'stale — pool-leak suspect' : u.state} />
              <span className={styles.connName}>slot {u.slot} · {u.state}{stale ? ' — stale' : ''}</span>
              <span className={styles.connMeta}>
                {stale && <span className={styles.connWarn}>⚠</span>}
                <span>{u.hasIceAgent ? 'agent' : 'no agent'} · {u.hasLibutp ? 'libutp' : 'no libutp'}</span>
                <span>↑{u.bytesSent} ↓{u.bytesRecv}</span><span>{u.age}s</span>
              </span>
            </div>
          );
        })}
      </div>
    </div>
  );
}

export function IceSlotDetails({ slot: s, label }: { slot: IceSlot; label: string }) {
  const yn = (b: boolean) => (b ? 'yes' : 'no');
  const flags = [s.pendingClose ? 'pending close' : null, s.retryCount > 0 ? `retries ${s.retryCount}` : null].filter(Boolean);
  const line = (l: string, v: string, cls = '') => <><span className={styles.label}>{l}</span><span className={`${styles.value} ${cls}`}>{v}</span></>;
  return (
    <div className={styles.container}>
      <div className={styles.header}>
        <span className={`${styles.dot} ${s.pendingClose ? styles.wedged : ''}`} />
        <span className={styles.title}>ICE slot {s.slot} — {label}</span>
      </div>
      <div className={styles.rows}>
        {line('Role', s.initiator ? 'initiator' : 'responder')}
        {line('State', `${s.state} · upgrade ${s.upgradeState}`)}
        {line('Age', `${s.age}s${s.upgradeAge >= 0 ? ` · upgrade ${s.upgradeAge}s` : ''}`)}
        <span className={styles.sectionGap} />
        {line('Swapped', `out ${yn(s.outgoingSwapped)} · in ${yn(s.incomingSwapped)}`)}
        {line('uTP socket', `${yn(s.hasUtpSocket)}${s.awaitingUtpAccept ? ' · awaiting accept' : ''}${s.pendingUtpBytes > 0 ? ` · ${s.pendingUtpBytes} B buffered` : ''}`)}
        {line('Relay conn', yn(s.hasRelayConn))}
        {flags.length > 0 && line('Flags', flags.join(' · '), styles.warn)}
        <span className={styles.sectionGap} />
        {line('Local uid', s.luid ? toHex(s.luid) : '', styles.id)}
        {line('Remote uid', s.ruid ? toHex(s.ruid) : '', styles.id)}
      </div>
    </div>
  );
}
