import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appStore } from '../store/appStore';
import { ok } from '../store/outcome';
import { uiStore } from '../store/uiStore';
import { FakeLink, id } from '../test/fakeBackend';
import { ModalHost } from './ModalHost';
import { LEAVE_MS, Onboarding } from './Onboarding';
import { NAME_CASES } from '../test/nameCases';
import { NAME_TOO_LONG } from '../store/names';

const create = vi.fn(async () => ok(undefined));

afterEach(() => {
  act(() => {
    appStore.setState((s) => ({ identity: null, contacts: [], rpc: null, joinIdentity: { ...s.joinIdentity, status: 'idle' } }));
    uiStore.getState().modal.closeAll();
  });
  vi.restoreAllMocks();
});

describe('onboarding screens', () => {
  it('"Connected!" names the first contact, or "your first contact" without a name', () => {
    act(() => appStore.setState({
      identity: { uid: id(1), name: 'Ann', privkey: true },
      contacts: [{ uid: id(1), name: 'Ann', privkey: true }, { uid: id(2), name: '', privkey: false }],
    }));
    const done = vi.fn();
    render(<Onboarding onCreateIdentity={create} onCompleteOnboarding={done} showConnectFlow />);
    expect(screen.getByText('your first contact')).toBeTruthy();
    fireEvent.click(screen.getByTestId('continue-to-app-button'));
    expect(done).toHaveBeenCalled();
  });

  it('a two-space name is accepted; Back from the join screen keeps the typed name', async () => {
    const link = new FakeLink().answer('velk:identity.list', { data: [] }).answer('velk:nearby.list', { data: [] });
    act(() => appStore.setState({ rpc: link }));
    render(<Onboarding onCreateIdentity={create} onCompleteOnboarding={() => undefined} />);
    fireEvent.change(screen.getByTestId('identity-alias-input'), { target: { value: '  ' } });
    expect((screen.getByTestId('identity-create') as HTMLButtonElement).disabled).toBe(false);
    await act(async () => { fireEvent.click(screen.getByTestId('link-existing-identity-button')); });
    expect(screen.getByText('Sign in with your other device')).toBeTruthy();
    await act(async () => { fireEvent.click(screen.getByTestId('join-back-button')); });
    expect((screen.getByTestId('identity-alias-input') as HTMLInputElement).value).toBe('  ');
  });

  // A pasted code or a long name is refused before the call, in plain words.
  it.each(NAME_CASES)('the name field with %s', async (_n, name, sent) => {
    vi.useFakeTimers();
    render(<Onboarding onCreateIdentity={create} onCompleteOnboarding={() => undefined} />);
    fireEvent.change(screen.getByTestId('identity-alias-input'), { target: { value: name } });
    expect((screen.getByTestId('identity-create') as HTMLButtonElement).disabled).toBe(!sent);
    expect(screen.queryByTestId('name-too-long')?.textContent ?? null).toBe(sent ? null : NAME_TOO_LONG);
    await act(async () => {
      fireEvent.submit(screen.getByTestId('identity-alias-input'));
      await vi.advanceTimersByTimeAsync(LEAVE_MS);
    });
    expect(create.mock.calls.some((args) => (args as unknown[])[0] === name)).toBe(sent);
    vi.useRealTimers();
  });

  it('a join done and continued from leaves no "Device added" for the next join', async () => {
    const link = new FakeLink().answer('velk:identity.list', { data: [] }).answer('velk:nearby.list', { data: [] });
    act(() => appStore.setState((s) => ({ rpc: link, joinIdentity: { ...s.joinIdentity, status: 'success' } })));
    const done = vi.fn();
    const { unmount } = render(<Onboarding onCreateIdentity={create} onCompleteOnboarding={done} />);
    await act(async () => { fireEvent.click(screen.getByTestId('join-continue-button')); });
    expect(done).toHaveBeenCalled();
    unmount();
    // The identity is deleted here later: the onboarding starts over.
    render(<Onboarding onCreateIdentity={create} onCompleteOnboarding={done} />);
    expect(screen.queryByText('Device added')).toBeNull();
    await act(async () => { fireEvent.click(screen.getByTestId('link-existing-identity-button')); });
    expect(screen.getByTestId('join-bundle-paste')).toBeTruthy();
  });

  it('"Learn more" opens the explanation; the developer site falls back to a new window', async () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    render(<><Onboarding onCreateIdentity={create} onCompleteOnboarding={() => undefined} /><ModalHost /></>);
    fireEvent.click(screen.getByTestId('learn-more-button'));
    expect(screen.getByTestId('tech-content').textContent).toContain('No accounts needed');
    await act(async () => { fireEvent.click(screen.getByRole('button', { name: 'velk.dev' })); });
    expect(open).toHaveBeenCalledWith('https://velk.dev', '_blank');
  });
});
