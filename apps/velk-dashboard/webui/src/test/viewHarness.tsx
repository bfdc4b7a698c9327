// The page-wide stores as views see them, driven by a scripted backend link;
// every test starts from the stores' first state.
import { act, render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { afterEach, vi } from 'vitest';
import { appStore, type AppState } from '../store/appStore';
import { reloadDevModeForTests } from '../store/devMode';
import type { IdentityRow } from '../store/types';
import { uiStore } from '../store/uiStore';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { ModalHost } from '../components/ModalHost';
import { ERR, FakeLink, id, type Answer } from './fakeBackend';

const initialApp = appStore.getState();

afterEach(() => {
  act(() => {
    uiStore.getState().modal.closeAll();
    uiStore.getState().aside.closeAll();
    for (const t of uiStore.getState().toast.items) uiStore.getState().toast.dismiss(t.id);
    uiStore.getState().confirm._resolve(false);
    appStore.setState(initialApp, true);
  });
  vi.restoreAllMocks();
  vi.useRealTimers();
});

/** A link in the page-wide store, with the store's state patched as given. */
export function connect(state: Partial<AppState> = {}): FakeLink {
  const link = new FakeLink();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  appStore.setState({ rpc: link, ...state });
  return link;
}

export function devMode(on: boolean) {
  localStorage.setItem('velk.devMode', on ? '1' : '0');
  reloadDevModeForTests();
}

/** Renders a view with the modal host and the confirm dialog beside it. */
export function show(node: ReactElement) {
  return render(<>{node}<ModalHost /><ConfirmDialog /></>);
}

export const own = (n: number, name: string, extra: Partial<IdentityRow> = {}): IdentityRow =>
  ({ uid: id(n), name, privkey: true, ...extra });
export const contact = (n: number, name: string): IdentityRow => ({ uid: id(n), name, privkey: false });

/** Store state in which the core holds a link with each of `uids` (as Connections lists it). */
export const linkedTo = (...uids: number[]): Partial<AppState> => ({
  connections: { ...appStore.getState().connections, list: uids.map((n, i) => ({ cid: i + 1, luid: id(1), ruid: id(n) })) },
});

export const toasts = () => uiStore.getState().toast.items.map((t) => `${t.type}: ${t.message}`);

/** The three ways a changing call can end. */
export const OUTCOMES: { name: string; answer: (success: unknown) => Answer; ok: boolean }[] = [
  { name: 'success', answer: (success) => ({ data: success }), ok: true },
  { name: 'false', answer: () => ({ data: false }), ok: false },
  { name: 'error', answer: () => ({ err: ERR }), ok: false },
];

/** Answers the open confirmation. */
export function confirmYes() {
  act(() => uiStore.getState().confirm._resolve(true));
}
