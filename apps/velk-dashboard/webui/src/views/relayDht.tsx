// The relay servers the core keeps control connections to, and its DHT
// node's state: the Settings view owns and polls this state.
import { useCallback, useEffect, useState } from 'react';
import { toHex, type Identifier } from '../rpc/identifier';
import { actionAttributes } from '../store/actionCatalog';
import { appStore, useAppStore } from '../store/appStore';
import { errorText } from '../store/outcome';
import { relaySetup } from './serverSetup';

export const RELAY_POLL_MS = 5000;

export interface RelayRow {
  host: string;
  connected: boolean;
  state?: string;
  uid?: Identifier;
}

export interface DhtStatus {
  state?: string;
  goodNodes?: number;
  dubiousNodes?: number;
  cachedNodes?: number;
}

// The core reads relay addresses only as IPv4 and port.
const RELAY_ADDRESS = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}):(\d{1,5})$/;

/** Why an address is no relay address, or null when it is one. */
export function relayAddressProblem(address: string): string | null {
  const m = RELAY_ADDRESS.exec(address);
  const bad = 'Enter the relay as an IPv4 address and port, such as 192.0.2.10:40000';
  if (!m) return bad;
  if (m.slice(1, 5).some((n) => Number(n) > 255)) return bad;
  const port = Number(m[5]);
  if (port < 1 || port > 65535) return bad;
  return null;
}

const message = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback);

export function useRelayDhtState() {
  const rpc = useAppStore((s) => s.rpc);
  const [relays, setRelays] = useState<RelayRow[]>([]);
  const [relayInput, setRelayInput] = useState('');
  const [relaysLoading, setRelaysLoading] = useState(false);
  const [relayError, setRelayError] = useState<string | null>(null);
  const [relayIdentities, setRelayIdentities] = useState<{ uid: Identifier; name: string }[]>([]);
  const [dht, setDht] = useState<DhtStatus | null>(null);
  const [dhtLoading, setDhtLoading] = useState(false);
  const [dhtError, setDhtError] = useState<string | null>(null);

  const link = () => appStore.getState().rpc;

  const loadRelayIdentities = useCallback(async () => {
    const r = link();
    if (!r) return;
    const [err, data] = await r.velk('identity.list', []);
    if (!err) setRelayIdentities(Array.isArray(data) ? data as { uid: Identifier; name: string }[] : []);
  }, []);

  const loadRelays = useCallback(async (quiet = false) => {
    const r = link();
    if (!r) return;
    if (!quiet) { setRelaysLoading(true); setRelayError(null); }
    try {
      const [err, data] = await r.velk('relay.list', []);
      if (err) { if (!quiet) setRelayError(errorText(err, 'Failed to load relays')); }
      else setRelays(Array.isArray(data) ? data as RelayRow[] : []);
    } catch (e) {
      if (!quiet) setRelayError(message(e, 'Failed to load relays'));
    } finally {
      if (!quiet) setRelaysLoading(false);
    }
  }, []);

  const loadDhtStatus = useCallback(async (quiet = false) => {
    const r = link();
    if (!r) return;
    if (!quiet) { setDhtLoading(true); setDhtError(null); }
    try {
      const [err, data] = await r.request('dht.status', []);
      if (err) { if (!quiet) setDhtError(errorText(err, 'Failed to get DHT status')); }
      else setDht((data ?? null) as DhtStatus | null);
    } catch (e) {
      if (!quiet) setDhtError(message(e, 'Failed to get DHT status'));
    } finally {
      if (!quiet) setDhtLoading(false);
    }
  }, []);

  const addRelay = async () => {
    const r = link();
    const address = relayInput.trim();
    if (!r || address === '') return;
    const problem = relayAddressProblem(address);
    if (problem) { setRelayError(problem); return; }
    setRelayError(null);
    try {
      const [err, data] = await r.velk('relay.add', [address]);
      if (err) { setRelayError(errorText(err, 'Failed to add relay')); return; }
      // The core answers false when it already keeps this relay.
      if (data === false) { setRelayError(`${address} is already in the relay list; nothing changed`); return; }
      setRelayInput('');
      await loadRelays();
    } catch (e) {
      setRelayError(message(e, 'Failed to add relay'));
    }
  };

  const removeRelay = async (host: string) => {
    const r = link();
    if (!r) return;
    setRelayError(null);
    try {
      const [err, data] = await r.velk('relay.remove', [host]);
      if (err || data === false) { setRelayError(errorText(err, 'Failed to remove relay')); return; }
      await loadRelays();
    } catch (e) {
      setRelayError(message(e, 'Failed to remove relay'));
    }
  };

  useEffect(() => {
    if (!rpc) return undefined;
    void loadRelayIdentities();
    void loadRelays();
    void loadDhtStatus();
    const t = setInterval(() => { void loadRelays(true); void loadDhtStatus(true); }, RELAY_POLL_MS);
    return () => clearInterval(t);
  }, [rpc, loadRelayIdentities, loadRelays, loadDhtStatus]);

  return {
    relays, relayInput, setRelayInput, relaysLoading, relayError, setRelayError, relayIdentities,
    dht, dhtLoading, dhtError, setDhtError, loadRelays, loadDhtStatus, addRelay, removeRelay,
  };
}

export type RelayDhtState = ReturnType<typeof useRelayDhtState>;

export function relayDot(relays: RelayRow[]): { state: 'ok' | 'bad' | 'idle'; title: string } {
  if (relays.length === 0) return { state: 'idle', title: 'No relays configured' };
  const up = relays.filter((r) => r.connected).length;
  if (up > 0) return { state: 'ok', title: `${up}/${relays.length} relays connected` };
  // The built-in relay on this computer, unanswered: none was set up.
  return relaySetup(relays).kind === 'none'
    ? { state: 'idle', title: 'No relay set up (the one listed is this computer, and nothing answers there)' }
    : { state: 'bad', title: 'No relays connected' };
}

export function dhtDot(dht: DhtStatus | null): { state: 'ok' | 'bad' | 'idle'; title: string } {
  const title = dht?.state ? `DHT: ${dht.state}` : 'DHT status unknown';
  if (!dht) return { state: 'idle', title };
  return { state: dht.state === 'ready' ? 'ok' : 'bad', title };
}

function Banner({ text, onClear }: { text: string; onClear(): void }) {
  return <div className="error-message" role="alert">{text}<button className="btn btn-small" aria-label="Dismiss" onClick={onClear}>×</button></div>;
}

export function RelayPanel({ state }: { state: RelayDhtState }) {
  const names = new Map(state.relayIdentities.map((i) => [toHex(i.uid), i.name]));
  const groups = new Map<string, RelayRow[]>();
  for (const r of state.relays) groups.set(r.host, [...(groups.get(r.host) ?? []), r]);
  return (
    <div className="section">
      <h3 className="section-title">Relay Servers
        <button className="btn btn-small btn-secondary" style={{ marginLeft: '1rem' }} disabled={state.relaysLoading} onClick={() => void state.loadRelays()}>
          {state.relaysLoading ? 'Loading...' : 'Refresh'}
        </button>
      </h3>
      {state.relayError && <Banner text={state.relayError} onClear={() => state.setRelayError(null)} />}
      <p className="relay-description">Relay servers help establish connections when direct P2P connections fail due to firewalls or NAT. Your node maintains persistent connections to relay servers to receive incoming connections.</p>
      <div className="relay-add">
        <input className="relay-input" placeholder="host:port (e.g., 192.0.2.10:40000)" aria-label="Relay address" value={state.relayInput}
          onChange={(e) => state.setRelayInput(e.target.value)} onKeyDown={(e) => { if (e.key === 'Enter') void state.addRelay(); }} />
        <button className="btn btn-primary" {...actionAttributes('settings.relay.add')} disabled={state.relayInput.trim() === ''} onClick={() => void state.addRelay()}>Add Relay</button>
      </div>
      <div className="relay-list" data-testid="relay-list">
        {state.relays.length === 0 && <div className="empty-state">{state.relaysLoading ? 'Loading...' : 'No relay servers configured'}</div>}
        {[...groups].map(([host, rows]) => {
          const up = rows.filter((r) => r.connected).length;
          const [cls, title] = up === rows.length ? ['online', 'All connected'] : up > 0 ? ['warning', 'Partially connected'] : ['offline', 'Disconnected'];
          return (
            <div className="relay-item relay-group" key={host} data-testid={`relay-${host}`}>
              <div className="relay-line">
                <span className={`status-indicator ${cls}`} title={title} />
                <span className="relay-host">{host}</span>
                <button className="btn btn-danger btn-small" style={{ marginLeft: 'auto' }} {...actionAttributes('settings.relay.remove')} onClick={() => void state.removeRelay(host)}>Remove</button>
              </div>
              <div className="relay-chips">
                {rows.map((r, i) => {
                  const hex = r.uid ? toHex(r.uid) : '';
                  return (
                    <span className="relay-chip" key={i} title={r.state}>
                      <span className={`relay-chip-dot ${r.connected ? 'up' : ''}`} />{hex ? names.get(hex) ?? hex.slice(0, 8) : ''}
                    </span>
                  );
                })}
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
}

export function DhtPanel({ state }: { state: RelayDhtState }) {
  const dht = state.dht;
  const figure = (v?: number) => (v === undefined ? '-' : String(v));
  return (
    <div className="section">
      <h3 className="section-title">DHT (Distributed Hash Table)
        <button className="btn btn-small btn-secondary" style={{ marginLeft: '1rem' }} data-testid="dht-refresh" disabled={state.dhtLoading} onClick={() => void state.loadDhtStatus()}>
          {state.dhtLoading ? 'Loading...' : 'Refresh'}
        </button>
      </h3>
      {state.dhtError && <Banner text={state.dhtError} onClear={() => state.setDhtError(null)} />}
      <p className="relay-description">DHT enables decentralized peer discovery without relying on a central directory server. Nodes can find each other by announcing their identity and searching for others.</p>
      <div className="dht-status" data-testid="dht-status">
        <div className="relay-item">
          <div className="relay-info">
            <span className={`status-indicator ${dht?.state === 'ready' ? 'online' : 'offline'}`} title={dht?.state ?? 'Unknown'} />
            <span className="relay-host">Status: {dht?.state ?? 'Unknown'}</span>
          </div>
          <div className="dht-figures">
            <span>Good: {figure(dht?.goodNodes)}</span><span>Dubious: {figure(dht?.dubiousNodes)}</span><span>Cached: {figure(dht?.cachedNodes)}</span>
          </div>
        </div>
      </div>
    </div>
  );
}
