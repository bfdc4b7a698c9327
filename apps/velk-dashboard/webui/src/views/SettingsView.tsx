// Settings: the core's connections and the developer switch; in developer
// mode also ICE, relays, DHT and the schema explorer. Owns and polls the
// relay and DHT state whatever tab is shown.
import { useAppStore } from '../store/appStore';
import { setDevMode, useDevMode } from '../store/devMode';
import { ConnectionsPanel } from './Connections';
import { IcePanel } from './IcePanel';
import { DhtPanel, dhtDot, RelayPanel, relayDot, useRelayDhtState } from './relayDht';
import { SchemaExplorer } from './SchemaExplorer';
import { Tabs, type TabSpec } from './Tabs';

function GeneralPanel() {
  const devMode = useDevMode();
  return (
    <div className="section">
      <h3 className="section-title">Developer</h3>
      <label className="dev-mode-row">
        <input type="checkbox" data-testid="dev-mode-toggle" checked={devMode} onChange={(e) => setDevMode(e.target.checked)} />
        <span>Developer mode<span className="dev-mode-hint">Show diagnostic views: ICE, Relay, DHT, Schema</span></span>
      </label>
    </div>
  );
}

export function SettingsView() {
  const devMode = useDevMode();
  const connections = useAppStore((s) => s.connections.list.length);
  const state = useRelayDhtState();
  const relay = relayDot(state.relays);
  const dht = dhtDot(state.dht);
  const tabs: TabSpec[] = [
    { id: 'connections', label: <>Connections<span className="tab-count">{connections}</span></>, panel: () => <ConnectionsPanel /> },
    { id: 'general', label: 'General', panel: () => <GeneralPanel />, testid: null },
    ...(devMode ? [
      { id: 'ice', label: 'ICE', panel: () => <IcePanel /> },
      { id: 'relay', label: <>Relay<span className={`tab-dot ${relay.state}`} title={relay.title} /></>, panel: () => <RelayPanel state={state} /> },
      { id: 'dht', label: <>DHT<span className={`tab-dot ${dht.state}`} title={dht.title} /></>, panel: () => <DhtPanel state={state} /> },
      { id: 'schema', label: 'Schema', panel: () => <SchemaExplorer /> },
    ] : []),
  ];
  return (
    <div className="settings-container" data-testid="settings-view">
      <Tabs tabs={tabs} className="settings-tabs" listClassName="settings-tab-list" panelClassName="settings-panel" />
    </div>
  );
}
