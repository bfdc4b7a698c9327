// Servers that nobody set up (the built-in addresses point at this
// computer, where nothing answers) are said to be not set up, in plain
// words; one set up elsewhere that does not answer is out of reach.
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { appStore } from '../store/appStore';
import { id } from '../test/fakeBackend';
import { connect, show } from '../test/viewHarness';
import { AddContactModal } from './AddContactModal';
import { DIRECTORY_UNREACHABLE } from './directoryState';
import { JoinDeviceFlow } from './JoinDeviceFlow';
import { relayDot } from './relayDht';

const exported = { uid: id(5), name: 'Ann', signers: [], hosts: [{ host_id: id(1), transports: ['tcp://192.0.2.1:4000'] }] };

const views = [
  {
    name: 'Add contact',
    open: () => show(<AddContactModal uid={id(5)} name="Ann" published={false} onPublish={async () => undefined} />),
    query: 'add-contact-query',
    unreachable: DIRECTORY_UNREACHABLE,
  },
  {
    name: 'Sign in with another device',
    open: () => {
      appStore.setState({ joinIdentity: { ...appStore.getState().joinIdentity, status: 'searching' } });
      show(<JoinDeviceFlow />);
    },
    query: 'join-directory-query',
    unreachable: 'Directory service not reachable from this device.',
  },
];

describe('a directory not set up', () => {
  it.each(views)('$name says so and offers no search, where one out of reach is an error', async (view) => {
    const link = connect().answer('directory.status', { data: { connected: false, onThisMachine: true } })
      .answer('velk:identity.export', { data: exported }).answer('velk:host.get', { data: {} });
    view.open();
    const note = await screen.findByTestId('directory-not-set-up');
    expect(note.textContent).toBe('No directory is set up for this device, so there is no searching by name here. How to set one up');
    expect(screen.queryByText(view.unreachable)).toBeNull();
    expect((screen.getByTestId(view.query) as HTMLInputElement).disabled).toBe(true);
    expect(screen.queryByTestId('add-contact-publish')).toBeNull();
    expect(screen.queryByText(/search the directory/)).toBeNull();
    fireEvent.click(screen.getByTestId('outside-endpoints-link'));
    const setUp = (await screen.findByTestId('outside-endpoints')).textContent ?? '';
    expect(setUp).toContain('VELK_DIRECTORY_URL');
    // The section links to other pages the window cannot open: their names show, not Markdown.
    expect(setUp).toContain('docs/running.md');
    expect(setUp).not.toMatch(/\]\(/);

    // Once a directory elsewhere is set up and does not answer, that is an error.
    link.answer('directory.status', { data: { connected: false, onThisMachine: false } });
    act(() => appStore.setState({ rpc: null }));  // a new link polls at once
    act(() => appStore.setState({ rpc: link }));
    expect(await screen.findByText(view.unreachable)).toBeTruthy();
    expect(screen.queryByTestId('directory-not-set-up')).toBeNull();
    expect((screen.getByTestId(view.query) as HTMLInputElement).disabled).toBe(false);
  });
});

describe('the relay dot', () => {
  const row = (host: string, connected: boolean) => ({ host, connected });
  it.each([
    ['no relay', [], 'idle', 'No relays configured'],
    ['only the built-in one on this computer, unanswered', [row('127.0.0.1:38002', false)], 'idle',
      'No relay set up (the one listed is this computer, and nothing answers there)'],
    ['one elsewhere, unanswered', [row('127.0.0.1:38002', false), row('198.51.100.4:443', false)], 'bad', 'No relays connected'],
    ['one on this computer that answers', [row('127.0.0.1:38002', true), row('127.0.0.1:38002', false)], 'ok', '1/2 relays connected'],
  ])('with %s', (_n, rows, state, title) => {
    expect(relayDot(rows)).toEqual({ state, title });
  });
});

describe('Learn more', () => {
  it('says what works with no server and leads to how to set one up', async () => {
    const { LearnMoreModal } = await import('../components/LearnMoreModal');
    show(<LearnMoreModal />);
    const text = screen.getByTestId('tech-content').textContent!;
    expect(text).toContain('On one network that needs no server at all');
    expect(text).not.toContain('across the internet');
    fireEvent.click(screen.getByTestId('outside-endpoints-link'));
    await waitFor(() => expect(screen.getByTestId('outside-endpoints').textContent).toContain('VELK_DEFAULT_RELAY'));
  });
});
