import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { appStore } from '../store/appStore';
import { setDevMode } from '../store/devMode';
import { ERR, id, type FakeLink } from '../test/fakeBackend';
import { connect, devMode, own, show } from '../test/viewHarness';
import { formatBytes, formatDuration } from './format';
import { relayAddressProblem } from './relayDht';
import { SettingsView } from './SettingsView';

const relays = [
  { host: '10.0.0.1:4000', connected: true, state: 'connected', uid: id(1) },
  { host: '10.0.0.1:4000', connected: false, state: 'connecting', uid: id(2) },
];

function settings(extra: (l: FakeLink) => void = () => undefined) {
  const link = connect({ contacts: [own(1, 'Ann')] })
    .answer('velk:identity.list', { data: [{ uid: id(1), name: 'Ann' }] })
    .answer('velk:relay.list', { data: relays })
    .answer('dht.status', { data: { state: 'bootstrapping', goodNodes: 3 } })
    .answer('velk:connection.list', { data: [] })
    .answer('velk:host.get', { data: { hid: id(7), name: 'desk' } })
    .answer('velk:ice.list', { data: [] })
    .answer('velk:utp.list', { data: [] });
  extra(link);
  show(<SettingsView />);
  return link;
}

describe('settings view', () => {
  it('shows Connections and General only, until developer mode adds the diagnostic tabs', async () => {
    devMode(false);
    settings();
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Connections0', 'General']);
    expect(screen.getByTestId('connections-tab').getAttribute('aria-selected')).toBe('true');
    fireEvent.click(screen.getByRole('tab', { name: 'General' }));
    fireEvent.click(screen.getByTestId('dev-mode-toggle'));
    expect(localStorage.getItem('velk.devMode')).toBe('1');
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Connections0', 'General', 'ICE', 'Relay', 'DHT', 'Schema']);
    fireEvent.click(screen.getByTestId('schema-tab'));
    act(() => setDevMode(false));
    expect(screen.getByRole('tab', { name: 'General' }).getAttribute('aria-selected')).toBe('true');
  });

  it('marks the tabs with the relay and DHT state and names relay chips by identity', async () => {
    devMode(true);
    settings();
    await waitFor(() => expect(screen.getByTestId('relay-tab').querySelector('.tab-dot')?.getAttribute('title')).toBe('1/2 relays connected'));
    expect(screen.getByTestId('dht-tab').querySelector('.tab-dot')?.className).toContain('bad');
    fireEvent.click(screen.getByTestId('relay-tab'));
    const item = screen.getByTestId('relay-10.0.0.1:4000');
    expect(item.querySelector('.status-indicator')?.getAttribute('title')).toBe('Partially connected');
    expect([...item.querySelectorAll('.relay-chip')].map((c) => c.textContent)).toEqual(['Ann', id(2).toString().slice(0, 8)]);
    fireEvent.click(screen.getByTestId('dht-tab'));
    expect(screen.getByTestId('dht-status').textContent).toBe('Status: bootstrappingGood: 3Dubious: -Cached: -');
    devMode(false);
  });

  it.each([
    ['accepted', '  10.0.0.2:40000 ', { data: true }, null, ''],
    ['that changed nothing', '10.0.0.1:4000', { data: false }, '10.0.0.1:4000 is already in the relay list; nothing changed', '10.0.0.1:4000'],
    ['refused', '10.0.0.2:40000', { err: { code: 500, msg: 'relay.add: Could not read relay address string.' } }, 'relay.add: Could not read relay address string.', '10.0.0.2:40000'],
    ['with a host name', 'relay.example.com:40000', null, 'Enter the relay as an IPv4 address and port, such as 192.0.2.10:40000', 'relay.example.com:40000'],
  ])('a relay add %s', async (_n, typed, answer, banner, left) => {
    devMode(true);
    const link = settings((l) => { if (answer) l.answer('velk:relay.add', answer as never); });
    fireEvent.click(screen.getByTestId('relay-tab'));
    const input = screen.getByLabelText('Relay address') as HTMLInputElement;
    fireEvent.change(input, { target: { value: typed } });
    await act(async () => { fireEvent.keyDown(input, { key: 'Enter' }); });
    const sent = link.calls.find((c) => c.op === 'relay.add');
    expect(sent?.args ?? null).toEqual(answer ? [typed.trim()] : null);
    expect(screen.queryByRole('alert')?.textContent?.replace('×', '') ?? null).toBe(banner);
    expect(input.value).toBe(left);
    devMode(false);
  });

  it('removing a relay reloads the list; a refusal shows in the banner', async () => {
    devMode(true);
    const link = settings((l) => l.answer('velk:relay.remove', { data: true }, { err: ERR }));
    fireEvent.click(screen.getByTestId('relay-tab'));
    await screen.findByTestId('relay-10.0.0.1:4000');
    const lists = () => link.calls.filter((c) => c.op === 'relay.list').length;
    const before = lists();
    await act(async () => { fireEvent.click(screen.getByTestId('settings-relay-remove')); });
    expect(lists()).toBe(before + 1);
    await act(async () => { fireEvent.click(screen.getByTestId('settings-relay-remove')); });
    expect(screen.getByRole('alert').textContent).toContain('boom');
    devMode(false);
  });

  it('polls relays and DHT quietly every 5 s, also outside developer mode', async () => {
    devMode(false);
    vi.useFakeTimers();
    const link = settings();
    await act(async () => { await vi.advanceTimersByTimeAsync(10_000); });
    expect(link.calls.filter((c) => c.op === 'relay.list')).toHaveLength(3);
    expect(link.calls.filter((c) => c.op === 'dht.status')).toHaveLength(3);
  });

  it('lists connections by identity and opens their details with Disconnect', async () => {
    devMode(false);
    const conn = { cid: 4, luid: id(1), ruid: id(2), rhid: id(3), outgoing: true, transport: 'UTP', relay: true, age: 61, bytesIn: 1536, bytesOut: 10,
      ageSinceLastPing: -1, outBufferPending: 12, eagain: true, remoteAddress: '10.0.0.9:1' };
    const link = settings((l) => l.answer('velk:connection.list', { data: [conn] }).answer('velk:identity.get', { data: { hosts: [] } })
      .answer('connection.disconnect', { err: ERR }, { data: true }));
    act(() => appStore.setState({ contacts: [own(1, 'Ann')] }));
    const row = await screen.findByTestId('connection-Unknown');
    expect(row.textContent).toBe('Unknownout · utp · relay1m 1s1.5 KB / 10 B');
    fireEvent.click(row);
    const details = await screen.findByTestId('connection-details');
    expect(details.textContent).toContain('Last pingnever');
    expect(details.textContent).toContain('Sendout buffer 12 B · eagain');
    await act(async () => { fireEvent.click(screen.getByTestId('settings-disconnect')); });
    expect(screen.getByTestId('connection-details')).toBeTruthy();
    await act(async () => { fireEvent.click(screen.getByTestId('settings-disconnect')); });
    expect(link.calls.filter((c) => c.op === 'connection.disconnect').map((c) => c.args)).toEqual([[4], [4]]);
    expect(screen.queryByTestId('connection-details')).toBeNull();
  });
});

describe('diagnostic formats', () => {
  it.each([[1023, '1023 B'], [1536, '1.5 KB'], [1048576, '1.0 MB']])('bytes %i read %s', (n, t) => expect(formatBytes(n)).toBe(t));
  it.each([[59, '59s'], [61, '1m 1s'], [3600, '1h 0m'], [3725, '1h 2m']])('seconds %i read %s', (n, t) => expect(formatDuration(n)).toBe(t));
  it.each([['10.0.0.1:4000', true], ['256.0.0.1:1', false], ['10.0.0.1:0', false], ['10.0.0.1', false], ['host:1', false]])('%s is a relay address: %s', (a, ok) => {
    expect(relayAddressProblem(a) === null).toBe(ok);
  });
});
