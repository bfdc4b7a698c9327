import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ShellIpc } from '../ipc/shell';
import { mirror, mirrorConsole, resetMirrorForTests } from './mirrorConsole';
import { setPlatformMarks } from './platform';

afterEach(() => resetMirrorForTests());

function shell() {
  const sent: unknown[] = [];
  const s: ShellIpc = {
    invoke: async (_c, body) => { sent.push(body); return null; },
    openChannel: () => ({ reference: '' }),
    windowLabel: () => 'main',
  };
  return { s, sent };
}

describe('console mirror', () => {
  it('buffers 500 entries until the shell is there, then sends them in order', async () => {
    let release!: (s: ShellIpc) => void;
    const { s, sent } = shell();
    const original = console.info;
    const quiet = vi.fn();
    console.info = quiet;
    mirrorConsole(new Promise((r) => { release = r; }));
    for (let i = 0; i < 600; i++) console.info(`line ${i}`);
    release(s);
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toHaveLength(500);
    expect(sent[0]).toEqual({ level: 'info', msg: 'line 0' });
    expect(sent[499]).toEqual({ level: 'info', msg: 'line 499' });
    expect(quiet).toHaveBeenCalledTimes(600);
    // Installing again does not wrap twice.
    mirrorConsole(Promise.resolve(s));
    console.info('once');
    expect(sent.filter((e) => (e as { msg: string }).msg === 'once')).toHaveLength(1);
    console.info = original;
  });

  it('sends objects as JSON text and errors as name, message and stack', () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const { s, sent } = shell();
    mirrorConsole(Promise.resolve(s));
    return Promise.resolve().then(() => {
      mirror('warn', [{ a: 1 }, new TypeError('bad')]);
      mirror('log', [cyclic]);
      expect(sent[0]).toMatchObject({ level: 'warn', msg: '{"a":1}', args: [{ name: 'TypeError', message: 'bad' }] });
      expect(sent[1]).toEqual({ level: 'log', msg: '[object Object]' });
    });
  });
});

describe('platform marks', () => {
  it.each([
    ['X11; Linux x86_64', 'Linux x86_64', 'linux'],
    ['Macintosh', 'MacIntel', 'darwin'],
    ['Windows NT 10.0', 'Win32', 'win32'],
  ])('%s marks %s as desktop %s', (ua, platform, expected) => {
    const root = document.createElement('html');
    setPlatformMarks(ua, platform, root);
    expect(root.getAttribute('data-desktop')).toBe('true');
    expect(root.getAttribute('data-platform')).toBe(expected);
  });

  it('marks nothing on a mobile user agent', () => {
    const root = document.createElement('html');
    setPlatformMarks('Mozilla/5.0 (Linux; Android 14)', 'Linux armv8l', root);
    expect(root.hasAttribute('data-desktop')).toBe(false);
  });
});
