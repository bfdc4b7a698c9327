// The core's connections to other cores, grouped by the owner's identity they
// serve, and the details of one with a Disconnect button.
import { useEffect, useState } from 'react';
import { Identifier, toHex } from '../rpc/identifier';
import { actionAttributes } from '../store/actionCatalog';
import { appStore, useAppStore } from '../store/appStore';
import type { ConnectionRow, IdentityRow } from '../store/types';
import { uiStore } from '../store/uiStore';
import styles from './diagnostics.module.css';
import { formatBytes, formatDuration } from './format';

export const CONNECTION_POLL_MS = 3000;

interface Conn extends ConnectionRow {
  cid: number;
  luid: Identifier;
  ruid: Identifier;
  rhid?: Identifier;
  outgoing?: boolean;
  transport?: string;
  relay?: boolean;
  remoteAddress?: string;
  age?: number;
  bytesIn?: number;
  bytesOut?: number;
  idleInput?: number;
  ageSinceLastPing?: number;
  transportState?: string;
  protocolState?: string;
  outBufferPending?: number;
  eagain?: boolean;
  sendNull?: boolean;
}

type HostMap = Record<string, { hostId: string; name?: string }[]>;

const nameOf = (contacts: IdentityRow[], uid: unknown) =>
  uid ? contacts.find((c) => toHex(c.uid) === toHex(uid as Identifier))?.name : undefined;

export function ConnectionsPanel() {
  const rpc = useAppStore((s) => s.rpc);
  const rows = useAppStore((s) => s.connections.list) as Conn[];
  const contacts = useAppStore((s) => s.contacts);
  const [hostMap, setHostMap] = useState<HostMap>({});
  const [localHost, setLocalHost] = useState<{ id: string; name: string | null } | null>(null);

  useEffect(() => {
    void appStore.getState().connections.refresh();
    const t = setInterval(() => void appStore.getState().connections.refresh(), CONNECTION_POLL_MS);
    return () => clearInterval(t);
  }, []);

  useEffect(() => {
    if (!rpc || rows.length === 0) return;
    void (async () => {
      const uids = [...new Set(rows.flatMap((r) => [r.ruid, r.luid]).filter(Boolean).map((u) => toHex(u)))];
      const [hostErr, host] = await rpc.velk('host.get', []);
      const h = host as { hid?: unknown; name?: string } | undefined;
      if (!hostErr && h?.hid) setLocalHost({ id: toHex(h.hid as Identifier), name: h.name || null });
      const map: HostMap = {};
      for (const uid of uids) {
        try {
          const [err, data] = await rpc.velk('identity.get', [Identifier.fromHex(uid)]);
          const hosts = (data as { hosts?: { hostId?: unknown; host_id?: unknown; name?: string }[] } | undefined)?.hosts;
          if (!err && Array.isArray(hosts)) {
            map[uid] = hosts.map((x) => {
              const raw = x.hostId ?? x.host_id;
              return { hostId: raw ? toHex(raw as Identifier) : '', ...(x.name ? { name: x.name } : {}) };
            });
          }
        } catch {
          // that identity's hosts stay unnamed
        }
      }
      setHostMap(map);
    })();
  }, [rpc, rows.length]);

  const hostNameOf = (uid: unknown, hostId: unknown): string | null => {
    if (!hostId) return null;
    const hid = toHex(hostId as Identifier);
    const named = hostMap[toHex(uid as Identifier)]?.find((x) => x.hostId === hid && x.name);
    if (named?.name) return named.name;
    if (localHost && hid === localHost.id && localHost.name) return localHost.name;
    return null;
  };

  const groups = new Map<string, Conn[]>();
  for (const r of rows) {
    const key = toHex(r.luid);
    groups.set(key, [...(groups.get(key) ?? []), r]);
  }

  return (
    <div className="section">
      <div data-testid="connections-list">
        {rows.length === 0 && <div className={styles.empty}>No active connections</div>}
        {[...groups].map(([luid, conns]) => {
          const localName = nameOf(contacts, conns[0].luid) ?? `${luid.slice(0, 8)}…`;
          const onHost = localHost ? hostNameOf(conns[0].luid, Identifier.fromHex(localHost.id)) : null;
          const localLabel = onHost ? `${localName} (${onHost})` : localName;
          return (
            <div className={styles.identityGroup} key={luid}>
              <div className={styles.identityHeader}>{localName}{onHost && <span className={styles.identityHost}>on {onHost}</span>}</div>
              {conns.map((c) => {
                const remoteName = nameOf(contacts, c.ruid) ?? 'Unknown';
                const remoteHost = hostNameOf(c.ruid, c.rhid);
                const remoteLabel = remoteHost ? `${remoteName} (${remoteHost})` : remoteName;
                return (
                  <div className={styles.connRow} key={c.cid} data-testid={`connection-${remoteName}`}
                    onClick={() => uiStore.getState().modal.open(<ConnectionDetails cid={c.cid} remoteLabel={remoteLabel} localLabel={localLabel} />)}>
                    <span className={styles.connDot} title="Connected" />
                    <span className={styles.connName}>{remoteLabel}</span>
                    <span className={styles.connMeta}>
                      <span>{c.outgoing ? 'out' : 'in'} · {(c.transport ?? 'tcp').toLowerCase()}{c.relay ? ' · relay' : ''}</span>
                      <span>{formatDuration(c.age ?? 0)}</span>
                      <span>{formatBytes(c.bytesIn ?? 0)} / {formatBytes(c.bytesOut ?? 0)}</span>
                    </span>
                  </div>
                );
              })}
            </div>
          );
        })}
      </div>
    </div>
  );
}

export function ConnectionDetails({ cid, remoteLabel, localLabel }: { cid: number; remoteLabel: string; localLabel: string }) {
  const row = useAppStore((s) => (s.connections.list as Conn[]).find((c) => c.cid === cid)) ?? null;

  const disconnect = async () => {
    const rpc = appStore.getState().rpc;
    if (!rpc) return;
    const [err] = await rpc.request('connection.disconnect', [cid]);
    if (err) {
      console.error('Failed to disconnect:', err);
      uiStore.getState().toast.error(`Failed to disconnect: ${(err as { msg?: string }).msg ?? 'unknown error'}`, err);
      return;
    }
    await appStore.getState().connections.refresh();
    uiStore.getState().modal.pop();
  };

  const issues = row ? [
    (row.outBufferPending ?? 0) > 0 ? `out buffer ${row.outBufferPending} B` : null,
    row.eagain ? 'eagain' : null,
    row.sendNull ? 'send=NULL' : null,
  ].filter(Boolean) : [];
  const line = (label: string, value: React.ReactNode, id = false) => (
    <><span className={styles.label}>{label}</span><span className={`${styles.value} ${id ? styles.id : ''}`}>{value}</span></>
  );
  const gap = <span className={styles.sectionGap} />;

  return (
    <div className={styles.container} data-testid="connection-details">
      <div className={styles.header}>
        <span className={`${styles.dot} ${row ? '' : styles.closed}`} />
        <span className={styles.title}>{remoteLabel}</span>
      </div>
      {row ? (
        <>
          <div className={styles.rows}>
            {line('Connection', `${row.outgoing ? 'outgoing' : 'incoming'} · ${(row.transport ?? 'tcp').toLowerCase()}${row.relay ? ' · via relay' : ' · direct'}`)}
            {line('As identity', localLabel)}
            {line('Address', row.remoteAddress ?? '—')}
            {gap}
            {line('Connected', formatDuration(row.age ?? 0))}
            {line('Traffic', `${formatBytes(row.bytesIn ?? 0)} in · ${formatBytes(row.bytesOut ?? 0)} out`)}
            {line('Last input', row.idleInput === undefined ? '—' : `${row.idleInput}s ago`)}
            {line('Last ping', row.ageSinceLastPing === undefined || row.ageSinceLastPing < 0 ? 'never' : `${row.ageSinceLastPing}s ago`)}
            {gap}
            {line('State', `transport ${row.transportState ?? '?'} · protocol ${row.protocolState ?? '?'}`)}
            {issues.length > 0 && line('Send', issues.join(' · '))}
            {gap}
            {line('Local uid', toHex(row.luid), true)}
            {line('Remote uid', toHex(row.ruid), true)}
            {row.rhid && line('Remote host', toHex(row.rhid), true)}
          </div>
          <div className={styles.actions}>
            <button className={styles.disconnectButton} {...actionAttributes('settings.disconnect')} onClick={() => void disconnect()}>Disconnect</button>
          </div>
        </>
      ) : <div className={styles.closedNote}>This connection has closed.</div>}
    </div>
  );
}
