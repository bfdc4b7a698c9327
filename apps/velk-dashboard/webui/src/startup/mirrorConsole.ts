// Mirrors the page's console, uncaught errors and unhandled rejections to
// the backend's log through webui_log; buffers until the shell is there.
import type { ShellIpc } from '../ipc/shell';

export const LEVELS = ['log', 'info', 'warn', 'error', 'debug'] as const;
export type Level = (typeof LEVELS)[number];
export const BUFFER_LIMIT = 500;

export interface MirrorEntry {
  level: Level;
  msg: string;
  args?: unknown[];
}

type Sender = (entry: MirrorEntry) => void;

let sender: Sender | null = null;
let buffer: MirrorEntry[] = [];

function text(value: unknown): string {
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // cyclic or otherwise unserialisable
  }
  return String(value);
}

export function mirror(level: Level, args: unknown[]): void {
  const entry: MirrorEntry = { level, msg: text(args[0]) };
  if (args.length > 1) {
    entry.args = args.slice(1).map((a) => (a instanceof Error ? { name: a.name, message: a.message, stack: a.stack } : a));
  }
  if (sender) sender(entry);
  else if (buffer.length < BUFFER_LIMIT) buffer.push(entry);
}

type Mirrored = ((...args: unknown[]) => void) & { __velkMirrored?: boolean };

export function mirrorConsole(shell: Promise<ShellIpc>): void {
  const c = console as unknown as Record<Level, Mirrored>;
  for (const level of LEVELS) {
    if (c[level]?.__velkMirrored) continue;
    const original = c[level];
    const wrapper: Mirrored = (...args: unknown[]) => {
      mirror(level, args);
      original.apply(console, args);
    };
    wrapper.__velkMirrored = true;
    c[level] = wrapper;
  }
  window.addEventListener('error', (e) => {
    mirror('error', [`uncaught: ${e.message}`, { filename: e.filename, lineno: e.lineno, colno: e.colno, error: e.error }]);
  });
  window.addEventListener('unhandledrejection', (e) => {
    mirror('error', [`unhandledrejection: ${text(e.reason)}`, e.reason]);
  });
  shell.then((s) => {
    // A send that fails is dropped; logging it would loop.
    sender = (entry) => {
      s.invoke('webui_log', entry).catch(() => undefined);
    };
    const waiting = buffer;
    buffer = [];
    for (const entry of waiting) sender(entry);
  }, () => undefined);
}

/** Forgets the sender and the buffer; for tests. */
export function resetMirrorForTests(): void {
  sender = null;
  buffer = [];
}
