import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackendShell } from '../test/fakeShell';

// Each test gets fresh page-wide stores, as a page load would.
async function loadPage(shell: FakeBackendShell) {
  vi.resetModules();
  const { setShell } = await import('../ipc/shell');
  setShell(shell);
  const { RootApp } = await import('./RootApp');
  render(<RootApp />);
}

const uid = new Uint8Array(32).fill(1);
const CARD = /^identity-card-/;

function newUserBackend() {
  const shell = new FakeBackendShell();
  let rows: unknown[] = [];
  shell.handlers = {
    'velk:identity.list': () => ({ data: rows }),
    // The People page's own list: the backend's identity rows.
    'identity.list': () => ({ data: (rows as { uid: Uint8Array; name: string }[]).map((r) => ({ hash: r.uid, name: r.name, hosts: [] })) }),
    'velk:identity.contact.list': () => ({ data: [] }),
    'directory.status': () => ({ data: { connected: false } }),
    'directory.find': () => ({ data: [] }),
    'velk:nearby.list': () => ({ data: [] }),
    'request.list': () => ({ data: [] }),
    'velk:connection.list': () => ({ data: [] }),
    'velk:host.get': () => ({ data: { hid: new Uint8Array(32).fill(7) } }),
    'velk:admin.requests': () => ({ data: [] }),
    'velk:app.pending': () => ({ data: [] }),
    'introduction.requests': () => ({ data: [] }),
    'identity.create': ([name]) => {
      rows = [{ uid, name, privkey: true }];
      return { data: { uid, hash: uid } };
    },
  };
  return { shell, setRows: (r: unknown[]) => { rows = r; } };
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('root application', () => {
  it('shows the connecting screen until the backend reports ready', async () => {
    const shell = new FakeBackendShell();
    shell.failInit = null;
    // A backend that never answers the subscription.
    shell.invoke = async (command) => { shell.invocations.push({ command, body: null }); return command === 'rpc_init' ? new Promise(() => undefined) : null; };
    await loadPage(shell);
    expect(screen.getByText('Connecting to backend...')).toBeTruthy();
    expect(screen.getByText(/DB: connecting \| Velk: initializing \| Store: initializing \| Web: starting/)).toBeTruthy();
  });

  // The backend holds every request but the signals stream until its own
  // start-up is done, and that waits for the person at the keyring's
  // question: a slow answer must still lead to the welcome screen.
  it('a new user who answers the keyring slowly still reaches the welcome screen', async () => {
    vi.useFakeTimers();
    const { shell } = newUserBackend();
    const release = shell.holdStartup({ status: 'starting', message: 'Vault: waiting for the system keyring', db: 'waiting', velk: 'waiting', store: 'waiting', webserver: 'ready' });
    await loadPage(shell);
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    expect(screen.getByText('Vault: waiting for the system keyring')).toBeTruthy();
    await act(async () => { await vi.advanceTimersByTimeAsync(60_000); });
    await act(async () => { release(); await vi.advanceTimersByTimeAsync(0); });
    vi.useRealTimers();
    expect(await screen.findByTestId('identity-alias-input')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('walks a new user from the welcome screen to the greeting', async () => {
    const { shell } = newUserBackend();
    await loadPage(shell);
    const input = await screen.findByTestId('identity-alias-input');
    const next = screen.getByTestId('identity-create') as HTMLButtonElement;
    expect(next.disabled).toBe(true);
    fireEvent.change(input, { target: { value: 'A' } });
    expect(screen.getByText('Your name needs at least 2 characters')).toBeTruthy();
    fireEvent.change(input, { target: { value: 'Ann' } });
    vi.useFakeTimers();
    fireEvent.click(next);
    expect(next.textContent).toBe('Creating...');
    await act(async () => { await vi.advanceTimersByTimeAsync(600); });
    vi.useRealTimers();
    expect(await screen.findByText('Hi Ann!')).toBeTruthy();
    fireEvent.click(screen.getByTestId('continue-to-app-button'));
    expect(await screen.findByTestId('layout')).toBeTruthy();
    expect((await screen.findByTestId(CARD)).textContent).toContain('Ann');
    expect(localStorage.getItem('dravik-onboarded')).toBe('true');
  });

  it('a failed creation brings the form back with the name and the error', async () => {
    const { shell } = newUserBackend();
    shell.handlers['identity.create'] = () => ({ err: { code: 500, msg: 'identity.create: core refused' } });
    await loadPage(shell);
    const input = await screen.findByTestId('identity-alias-input');
    fireEvent.change(input, { target: { value: 'Ann' } });
    fireEvent.click(screen.getByTestId('identity-create'));
    expect((await screen.findByRole('alert')).textContent).toContain('identity.create: core refused');
    expect((screen.getByTestId('identity-alias-input') as HTMLInputElement).value).toBe('Ann');
    expect(screen.getByTestId('identity-create').textContent).toBe('Next');
  });

  it('an owner who already has an identity goes straight to the layout', async () => {
    const { shell, setRows } = newUserBackend();
    setRows([{ uid: new Uint8Array(32).fill(2), name: 'Contact first', privkey: false }, { uid, name: 'Ann', privkey: true }]);
    await loadPage(shell);
    expect(await screen.findByTestId('layout')).toBeTruthy();
    expect((await screen.findAllByTestId(CARD)).map((c) => c.textContent)).toEqual([expect.stringContaining('Ann')]);
  });

  it('a failed identity list never shows the welcome screen', async () => {
    const { shell, setRows } = newUserBackend();
    let fail = true;
    shell.handlers['velk:identity.list'] = () => (fail ? { err: { code: 500, msg: 'velk identity.list: no kernel attached' } } : { data: [{ uid, name: 'Ann', privkey: true }] });
    setRows([]);
    await loadPage(shell);
    expect((await screen.findByRole('alert')).textContent).toContain('no kernel attached');
    expect(screen.queryByTestId('identity-alias-input')).toBeNull();
    fail = false;
    fireEvent.click(screen.getByText('Try again'));
    await waitFor(() => expect(screen.getByTestId('layout')).toBeTruthy());
  });

  it('an identity created while the list cannot be read shows the error, then the greeting', async () => {
    const { shell } = newUserBackend();
    const list = shell.handlers['velk:identity.list'];
    let created = false;
    let listFails = false;
    shell.handlers['velk:identity.list'] = (args) => (listFails ? { err: { code: 500, msg: 'velk identity.list: timed out' } } : list(args));
    const createOk = shell.handlers['identity.create'];
    shell.handlers['identity.create'] = (args) => { created = true; listFails = true; return createOk(args); };
    await loadPage(shell);
    fireEvent.change(await screen.findByTestId('identity-alias-input'), { target: { value: 'Ann' } });
    fireEvent.click(screen.getByTestId('identity-create'));
    expect((await screen.findByRole('alert')).textContent).toContain('timed out');
    expect(created).toBe(true);
    listFails = false;
    fireEvent.click(screen.getByText('Try again'));
    expect(await screen.findByText('Hi Ann!')).toBeTruthy();
  });

  it('renders peer-supplied names as text', async () => {
    const { shell, setRows } = newUserBackend();
    const name = '<img src=x onerror="window.__pwned=1">';
    setRows([{ uid, name, privkey: true }]);
    await loadPage(shell);
    const card = await screen.findByTestId(CARD);
    expect(card.textContent).toContain(name);
    expect(card.querySelector('img')).toBeNull();
  });
});
