import { afterEach, describe, expect, it, vi } from 'vitest';
import { currentShell, setShell, waitForShell } from './shell';

afterEach(() => {
  setShell(null);
  delete (window as { __VELK_SHELL__?: unknown }).__VELK_SHELL__;
  vi.useRealTimers();
});

function installPageApi() {
  const invoke = vi.fn(async () => 'answer');
  const handlers: ((m: unknown) => void)[] = [];
  class Channel {
    id: number;
    constructor(onmessage: (m: unknown) => void) {
      handlers.push(onmessage);
      this.id = handlers.length;
    }
    toJSON() { return `__CHANNEL__:${this.id}`; }
  }
  (window as { __VELK_SHELL__?: unknown }).__VELK_SHELL__ = { invoke, Channel, label: 'main' };
  return { invoke, handlers };
}

describe('shell page interface', () => {
  it('passes raw bytes and JSON arguments through, channels by reference', async () => {
    const { invoke, handlers } = installPageApi();
    const shell = currentShell()!;
    const bytes = Uint8Array.from([1, 2]);
    await shell.invoke('rpc_send', bytes);
    await shell.invoke('webui_log', { level: 'log', msg: 'x' });
    expect(invoke.mock.calls).toEqual([['rpc_send', bytes], ['webui_log', { level: 'log', msg: 'x' }]]);
    const got: unknown[] = [];
    expect(shell.openChannel((m) => got.push(m)).reference).toBe('__CHANNEL__:1');
    handlers[0](bytes);
    expect(got).toEqual([bytes]);
    expect(shell.windowLabel()).toBe('main');
  });

  it('waits for an interface that arrives after start, and gives up after the limit', async () => {
    vi.useFakeTimers();
    const later = waitForShell(1000, 20);
    await vi.advanceTimersByTimeAsync(100);
    installPageApi();
    await vi.advanceTimersByTimeAsync(20);
    expect(await later).toBeTruthy();
    setShell(null);
    delete (window as { __VELK_SHELL__?: unknown }).__VELK_SHELL__;
    const never = waitForShell(1000, 20);
    const check = expect(never).rejects.toThrow('The desktop shell did not answer');
    await vi.advanceTimersByTimeAsync(1000);
    await check;
  });
});
