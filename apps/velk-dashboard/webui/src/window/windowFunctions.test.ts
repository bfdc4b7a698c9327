import { afterEach, describe, expect, it, vi } from 'vitest';
import { setShell, type ShellIpc } from '../ipc/shell';
import { bringToFront, completeContactFocus } from './windowFunctions';

afterEach(() => {
  setShell(null);
  vi.useRealTimers();
});

function shell(fail?: string) {
  const calls: string[] = [];
  const s: ShellIpc = {
    invoke: async (c) => {
      calls.push(c);
      if (c === fail) throw new Error('refused');
      return null;
    },
    openChannel: () => ({ reference: '' }),
    windowLabel: () => 'main',
  };
  setShell(s);
  return calls;
}

describe('window functions', () => {
  it('bringToFront shows, unminimizes and focuses on a desktop page; the first failure ends it', async () => {
    document.documentElement.setAttribute('data-desktop', 'true');
    let calls = shell();
    await bringToFront();
    expect(calls).toEqual(['plugin:window|show', 'plugin:window|unminimize', 'plugin:window|set_focus']);
    calls = shell('plugin:window|unminimize');
    await bringToFront();
    expect(calls).toEqual(['plugin:window|show', 'plugin:window|unminimize']);
  });

  it('bringToFront does nothing off the desktop', async () => {
    const calls = shell();
    await bringToFront();
    expect(calls).toEqual([]);
  });

  it('completeContactFocus calls onDone only when the focus was done', async () => {
    shell();
    const onDone = vi.fn();
    await completeContactFocus(async () => false, 'ab', onDone);
    expect(onDone).not.toHaveBeenCalled();
    await completeContactFocus(async () => true, 'ab', onDone);
    expect(onDone).toHaveBeenCalledTimes(1);
  });
});
