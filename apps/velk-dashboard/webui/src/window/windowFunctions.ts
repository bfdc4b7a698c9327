// Window commands of the desktop shell that the flows use.
import { currentShell } from '../ipc/shell';

export function isDesktop(): boolean {
  return document.documentElement.getAttribute('data-desktop') === 'true';
}

function label(): string {
  return currentShell()?.windowLabel() ?? 'main';
}

/** Invokes a window command on the current window. */
export function windowCommand(command: string): Promise<unknown> {
  const shell = currentShell();
  if (!shell) return Promise.reject(new Error('no shell'));
  return shell.invoke(`plugin:window|${command}`, { label: label() });
}

/** Shows, unminimizes and focuses the window; the first failure ends it. */
export async function bringToFront(): Promise<void> {
  if (!isDesktop()) return;
  try {
    await windowCommand('show');
    await windowCommand('unminimize');
    await windowCommand('set_focus');
  } catch {
    // the window stays where it is
  }
}

/** Whether this page runs in a window labelled "dashboard" (read once). */
let dashboardWindow: boolean | null = null;
export function isDashboardWindow(): boolean {
  if (dashboardWindow === null) {
    try {
      dashboardWindow = currentShell()?.windowLabel() === 'dashboard';
    } catch {
      dashboardWindow = false;
    }
  }
  return dashboardWindow;
}

export function closeDashboardWindow(): void {
  if (!isDashboardWindow()) return;
  currentShell()?.invoke('dashboard_close').catch(() => undefined);
}

/** After a focused contact request is done: onDone now, the window 1200 ms later. */
export async function completeContactFocus(
  contactDone: (uid: string) => Promise<boolean>, uid: string, onDone: () => void,
): Promise<void> {
  if (!(await contactDone(uid))) return;
  onDone();
  setTimeout(closeDashboardWindow, 1200);
}
