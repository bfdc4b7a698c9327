// State of the page that is not the backend's: view, theme, onboarding,
// aside and modal stacks, toasts and the one pending confirmation.
import type { ReactNode } from 'react';
import { useStore } from 'zustand';
import { immer } from 'zustand/middleware/immer';
import { createStore, type StoreApi } from 'zustand/vanilla';

export type ToastType = 'info' | 'error' | 'success';

export interface Toast {
  id: number;
  message: string;
  type: ToastType;
  details?: unknown;
}

export interface ModalOptions {
  tag?: string;
  fullScreen?: boolean;
}

export interface ModalEntry {
  id: number;
  node: ReactNode;
  options?: ModalOptions;
}

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmText?: string;
  cancelText?: string;
  danger?: boolean;
}

export interface Confirmation extends ConfirmOptions {
  resolve: (answer: boolean) => void;
}

export interface UiState {
  view: string;
  setView(view: string): void;
  theme: { current: string; set(theme: string): void };
  onboarding: {
    isCompleted: boolean;
    justCreatedIdentity: boolean;
    markIdentityCreated(): void;
    completeOnboarding(): void;
    reset(): void;
  };
  aside: { show: boolean; stack: ReactNode[]; push(node: ReactNode): void; pop(): void; closeAll(): void };
  modal: {
    show: boolean;
    stack: ModalEntry[];
    _nextId: number;
    open(node: ReactNode, options?: ModalOptions): void;
    pop(): void;
    closeTag(tag: string): void;
    closeAll(): void;
  };
  toast: {
    items: Toast[];
    _nextId: number;
    show(message: string, type?: ToastType, details?: unknown): void;
    error(message: string, details?: unknown): void;
    success(message: string): void;
    notice(message: string): void;
    dismiss(id: number): void;
  };
  confirm: { current: Confirmation | null; show(options: ConfirmOptions): Promise<boolean>; _resolve(answer: boolean): void };
}

const THEME_KEY = 'dravik-theme';
const ONBOARDED_KEY = 'dravik-onboarded';
// A notice (the backend's word on how it started) waits long enough to be
// read when several lines long.
export const TOAST_MS = { info: 5000, error: 8000, success: 3000, notice: 30000 } as const;

function storageGet(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // the state still changes for this page's life
  }
}

export function applyTheme(theme: string): void {
  if (theme === 'system') document.documentElement.removeAttribute('data-theme');
  else document.documentElement.setAttribute('data-theme', theme);
}

export type UiStore = StoreApi<UiState>;

export function createUiStore(): UiStore {
  const storedTheme = storageGet(THEME_KEY) ?? 'system';
  applyTheme(storedTheme);
  const isCompleted = storageGet(ONBOARDED_KEY) === 'true';

  return createStore<UiState>()(
    immer<UiState>((set, get) => {
      const addToast = (message: string, type: ToastType, details: unknown, ms: number) => {
        const id = get().toast._nextId;
        set((s) => {
          const toast: Toast = { id, message, type };
          if (details !== undefined) toast.details = details;
          s.toast.items.push(toast);
          s.toast._nextId = id + 1;
        });
        setTimeout(() => get().toast.dismiss(id), ms);
      };
      return {
        view: 'people',
        setView: (view) => set((s) => { s.view = view; }),
        theme: {
          current: storedTheme,
          set(theme) {
            set((s) => { s.theme.current = theme; });
            storageSet(THEME_KEY, theme);
            applyTheme(theme);
          },
        },
        onboarding: {
          isCompleted,
          justCreatedIdentity: false,
          markIdentityCreated: () => set((s) => { s.onboarding.justCreatedIdentity = true; }),
          completeOnboarding() {
            set((s) => { s.onboarding.isCompleted = true; });
            storageSet(ONBOARDED_KEY, 'true');
          },
          reset() {
            set((s) => {
              s.onboarding.isCompleted = false;
              s.onboarding.justCreatedIdentity = false;
            });
            storageSet(ONBOARDED_KEY, null);
          },
        },
        aside: {
          show: false,
          stack: [],
          push: (node) => set((s) => { s.aside.stack.push(node as never); s.aside.show = true; }),
          pop: () => set((s) => { s.aside.stack.pop(); s.aside.show = s.aside.stack.length > 0; }),
          closeAll: () => set((s) => { s.aside.stack = []; s.aside.show = false; }),
        },
        modal: {
          show: false,
          stack: [],
          _nextId: 1,
          open: (node, options) => set((s) => {
            s.modal.stack.push({ id: s.modal._nextId, node, options } as never);
            s.modal._nextId += 1;
            s.modal.show = true;
          }),
          pop: () => set((s) => { s.modal.stack.pop(); s.modal.show = s.modal.stack.length > 0; }),
          closeTag: (tag) => set((s) => {
            s.modal.stack = s.modal.stack.filter((m) => m.options?.tag !== tag);
            s.modal.show = s.modal.stack.length > 0;
          }),
          closeAll: () => set((s) => { s.modal.stack = []; s.modal.show = false; }),
        },
        toast: {
          items: [],
          _nextId: 1,
          show: (message, type = 'info', details) => addToast(message, type, details, TOAST_MS.info),
          error: (message, details) => addToast(message, 'error', details, TOAST_MS.error),
          success: (message) => addToast(message, 'success', undefined, TOAST_MS.success),
          notice: (message) => addToast(message, 'info', undefined, TOAST_MS.notice),
          dismiss: (id) => set((s) => { s.toast.items = s.toast.items.filter((t) => t.id !== id); }),
        },
        confirm: {
          current: null,
          // A confirmation asked while another is open settles the earlier
          // one with false, so no caller waits for ever.
          show(options) {
            get().confirm.current?.resolve(false);
            return new Promise<boolean>((resolve) => {
              set((s) => { s.confirm.current = { ...options, resolve }; });
            });
          },
          _resolve(answer) {
            get().confirm.current?.resolve(answer);
            set((s) => { s.confirm.current = null; });
          },
        },
      };
    }),
  ) as unknown as UiStore;
}

export const uiStore = createUiStore();

export function useUiStore<T>(selector: (state: UiState) => T): T {
  return useStore(uiStore, selector);
}

/** Turns an action's outcome into a toast: the success text or the error. */
export function reportOutcome(
  outcome: { ok: true } | { ok: false; error: string; details?: unknown },
  success: string | null,
  failurePrefix: string,
  store: UiStore = uiStore,
): boolean {
  if (outcome.ok) {
    if (success) store.getState().toast.success(success);
    return true;
  }
  store.getState().toast.error(`${failurePrefix}: ${outcome.error}`, outcome.details ?? outcome.error);
  return false;
}
