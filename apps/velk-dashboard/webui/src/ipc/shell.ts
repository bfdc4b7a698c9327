// The page's view of the desktop shell: command invocation, reply channels
// and the window label. Everything else talks to the shell through this
// interface, so the real shell, a fake in tests and the browser test host's
// WebSocket shim all plug in the same way.

/** A channel the shell delivers messages on, in order. */
export interface ShellChannel {
  /** What the shell expects as the `channel` argument of a command. */
  readonly reference: string;
}

export interface ShellIpc {
  /** Invokes a command; `body` is JSON arguments, or raw bytes as the whole body. */
  invoke(command: string, body?: unknown): Promise<unknown>;
  /** Opens a channel whose messages reach `onMessage` in the order sent. */
  openChannel(onMessage: (message: unknown) => void): ShellChannel;
  /** The current window's label, or null when it cannot be read. */
  windowLabel(): string | null;
}

// The shell's page-side interface, as its injected script installs it:
// invoke takes raw bytes (a Uint8Array) as the whole body and anything else
// as JSON arguments; a Channel serialises as its "__CHANNEL__:<id>"
// reference and receives each message as a Uint8Array, in order.
interface VelkShellChannel {
  toJSON(): string;
}
interface VelkShell {
  invoke(command: string, payload?: unknown): Promise<unknown>;
  Channel: new (onmessage: (message: unknown) => void) => VelkShellChannel;
  label?: string;
}

declare global {
  interface Window {
    __VELK_SHELL__?: VelkShell;
  }
}

/** The element attribute that makes an area drag the window. */
export const DRAG_REGION = 'data-velk-drag-region';

function fromPageApi(api: VelkShell): ShellIpc {
  return {
    invoke: (command, body) => api.invoke(command, body ?? {}),
    openChannel(onMessage) {
      return { reference: new api.Channel(onMessage).toJSON() };
    },
    windowLabel: () => api.label ?? null,
  };
}

let installed: ShellIpc | null = null;

/** Installs a shell explicitly (tests and the test host use this). */
export function setShell(shell: ShellIpc | null): void {
  installed = shell;
}

/** The shell if its interface is there already, else null. */
export function currentShell(): ShellIpc | null {
  if (installed) return installed;
  const api = typeof window !== 'undefined' ? window.__VELK_SHELL__ : undefined;
  if (api) installed = fromPageApi(api);
  return installed;
}

/**
 * Waits for the shell's interface, which its script installs shortly after
 * the page starts. Rejects after `timeoutMs` without one.
 */
export function waitForShell(timeoutMs = 5000, pollMs = 20): Promise<ShellIpc> {
  const found = currentShell();
  if (found) return Promise.resolve(found);
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const timer = setInterval(() => {
      const shell = currentShell();
      if (shell) {
        clearInterval(timer);
        resolve(shell);
      } else if (Date.now() - started >= timeoutMs) {
        clearInterval(timer);
        reject(new Error('The desktop shell did not answer'));
      }
    }, pollMs);
  });
}
