import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../test/fakeShell';
import { Identifier } from './identifier';
import { NOT_CONNECTED, RpcService, SEND_FAILED_CODE, TIMED_OUT_CODE } from './rpcService';

const flush = () => new Promise((r) => setTimeout(r, 0));

async function linked(options: { timeoutMs?: number } = {}) {
  const shell = new FakeShell();
  const rpc = new RpcService({ shell: async () => shell, requestTimeoutMs: options.timeoutMs });
  await rpc.connect();
  return { shell, rpc };
}

afterEach(() => vi.useRealTimers());

describe('backend link over the shell IPC', () => {
  it('opens its channel with rpc_init and sends frames as raw CBOR with rpc_send', async () => {
    const { shell, rpc } = await linked();
    expect(shell.invocations[0]).toEqual({ command: 'rpc_init', body: { channel: '__CHANNEL__:0' } });
    const uid = new Identifier(new Uint8Array(32).fill(9));
    const pending = rpc.request('identity.get', [uid]);
    await flush();
    const body = shell.invocations[1].body;
    expect(body).toBeInstanceOf(Uint8Array);
    expect(shell.sent[0]).toEqual({ op: 'identity.get', args: [uid.bytes], id: 1 });
    shell.reply({ ack: 1, data: { uid: new Uint8Array(32).fill(9), n: 1.5 } });
    const [err, data] = await pending;
    expect(err).toBeNull();
    expect((data as { uid: Identifier }).uid.equals(uid)).toBe(true);
    expect((data as { n: number }).n).toBe(1.5);
  });

  it.each([
    ['an err reply', (s: FakeShell) => s.reply({ err: 1, data: { code: 404, msg: 'Identity not found' } }), { code: 404, msg: 'Identity not found' }],
  ])('request answers [err, err] for %s', async (_name, act, expected) => {
    const { shell, rpc } = await linked();
    const pending = rpc.request('x', []);
    await flush();
    act(shell);
    expect(await pending).toEqual([expected, expected]);
  });

  it('velk wraps the op in the pass-through and answers [err] alone on failure', async () => {
    const { shell, rpc } = await linked();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const pending = rpc.velk('host.get');
    await flush();
    expect(shell.sent[0]).toEqual({ op: 'velk', args: ['host.get', []], id: 1 });
    shell.reply({ err: 1, data: { code: 500, msg: 'velk host.get: no kernel attached' } });
    expect(await pending).toEqual([{ code: 500, msg: 'velk host.get: no kernel attached' }]);
    expect(error).toHaveBeenCalledWith('Error:', { code: 500, msg: 'velk host.get: no kernel attached' });
    error.mockRestore();
  });

  it('answers "not connected" before the link is up, sending nothing', async () => {
    const shell = new FakeShell();
    const rpc = new RpcService({ shell: async () => shell });
    expect(await rpc.request('x', [])).toEqual([NOT_CONNECTED]);
    expect(shell.invocations).toHaveLength(0);
  });

  it('a failed rpc_send answers the request with an error at once', async () => {
    const { shell, rpc } = await linked();
    shell.failSend = 'window gone';
    const [err] = await rpc.request('identity.create', ['Ann']);
    expect(err).toEqual({ code: SEND_FAILED_CODE, msg: 'rpc_send: window gone' });
  });

  it('a request without a reply ends with a time-out error and sends end', async () => {
    vi.useFakeTimers();
    const { shell, rpc } = await linked({ timeoutMs: 1000 });
    let settled: unknown = null;
    void rpc.request('slow', []).then((p) => { settled = p; });
    await vi.advanceTimersByTimeAsync(999);
    expect(settled).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toEqual([{ code: TIMED_OUT_CODE, msg: 'No answer from the backend for slow' }]);
    expect(shell.sent[1]).toEqual({ end: 1 });
    shell.reply({ ack: 1, data: 'late' });
  });

  it('settles on the first reply of a stream; a fin gives [null, null]', async () => {
    const { shell, rpc } = await linked();
    const a = rpc.request('stream', []);
    const b = rpc.request('empty', []);
    await flush();
    shell.reply({ sig: 1, data: ['ok'] });
    shell.reply({ sig: 1, data: ['more'] });
    shell.reply({ fin: 2 });
    expect(await a).toEqual([null, ['ok']]);
    expect(await b).toEqual([null, null]);
  });

  it('drops a channel message that does not decode and stays up', async () => {
    const { shell, rpc } = await linked();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const pending = rpc.request('x', []);
    await flush();
    shell.raw(Uint8Array.from([0xff, 0xff]));
    shell.raw('not bytes');
    shell.reply({ ack: 1, data: true });
    expect(await pending).toEqual([null, true]);
    expect(error).toHaveBeenCalledTimes(2);
    error.mockRestore();
  });

  it('requestCallback hands every reply to the callback unwrapped', async () => {
    const { shell, rpc } = await linked();
    const cb = vi.fn();
    expect(rpc.requestCallback('signals', [], cb)).toBe(1);
    await flush();
    shell.reply({ sig: 1, data: ['peer.online', { ruid: new Uint8Array(32) }] });
    expect(cb.mock.calls[0][1][1].ruid).toBeInstanceOf(Uint8Array);
  });

  it('refuses a second connect, a connect after a failed rpc_init, and a destroyed link', async () => {
    const shell = new FakeShell();
    shell.failInit = 'bad channel';
    const rpc = new RpcService({ shell: async () => shell });
    await expect(rpc.connect()).rejects.toThrow('bad channel');
    await expect(rpc.connect()).rejects.toThrow('Connection already in progress');
    rpc.destroy();
    await expect(rpc.connect()).rejects.toThrow('RpcService has been destroyed');
  });

  it('logs frames in and out while the "rpc" storage key is set', async () => {
    const { shell, rpc } = await linked();
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    localStorage.setItem('rpc', '1');
    const pending = rpc.request('x', [{ a: undefined, b: null }]);
    await flush();
    shell.reply({ ack: 1, data: 1 });
    await pending;
    expect(log.mock.calls.map((c) => c[0])).toEqual(['> rpc frame:', '< rpc frame:']);
    expect(shell.sent[0]).toEqual({ op: 'x', args: [{ b: null }], id: 1 });
    localStorage.setItem('rpc', '');
    void rpc.request('y', []);
    await flush();
    expect(log).toHaveBeenCalledTimes(2);
    log.mockRestore();
  });
});
