import { describe, expect, it, vi } from 'vitest';
import { Client, type Frame } from './frameClient';

function client() {
  const written: Frame[] = [];
  return { c: new Client((f) => written.push(f)), written };
}

describe('RPC frame client', () => {
  it('numbers requests from 1; a call without callback uses an id and sends none', () => {
    const { c, written } = client();
    expect(c.request('a', [], () => undefined)).toBe(1);
    expect(c.request('b', [1])).toBeNull();
    expect(c.request('c', [], () => undefined)).toBe(3);
    expect(written).toEqual([{ op: 'a', args: [], id: 1 }, { op: 'b', args: [1] }, { op: 'c', args: [], id: 3 }]);
    expect(Object.keys(written[0])).toEqual(['op', 'args', 'id']);
  });

  it.each([[{ a: 1 }], ['text'], [null], [undefined]])('leaves out arguments that are not an array: %j', (args) => {
    const { c, written } = client();
    c.request('op', args, () => undefined);
    expect(written[0]).toEqual({ op: 'op', id: 1 });
  });

  it.each([
    ['ack', { ack: 1, data: 5 }, [null, 5, true]],
    ['err', { err: 1, data: { code: 4, msg: 'x' } }, [{ code: 4, msg: 'x' }, { code: 4, msg: 'x' }, true]],
    ['fin', { fin: 1 }, [null, null, true]],
  ])('a final %s frame calls back once and removes the request', (_kind, frame, args) => {
    const { c } = client();
    const cb = vi.fn();
    c.request('op', [], cb);
    c.messageReceived(frame);
    c.messageReceived(frame);
    expect(cb).toHaveBeenCalledTimes(1);
    expect(cb).toHaveBeenCalledWith(...args);
    expect(c.pending(1)).toBe(false);
  });

  it('delivers stream items until fin and ignores items after it', () => {
    const { c } = client();
    const cb = vi.fn();
    c.request('signals', [], cb);
    for (const item of ['a', 'b', 'c']) c.messageReceived({ sig: 1, data: item });
    c.messageReceived({ fin: 1 });
    c.messageReceived({ sig: 1, data: 'late' });
    expect(cb.mock.calls).toEqual([[null, 'a', false], [null, 'b', false], [null, 'c', false], [null, null, true]]);
  });

  it('drops replies for ids it never issued and frames without an id key', () => {
    const { c } = client();
    const cb = vi.fn();
    c.request('op', [], cb);
    c.messageReceived({ ack: 7, data: 1 });
    c.messageReceived({ data: 1 });
    expect(cb).not.toHaveBeenCalled();
    expect(c.pending(1)).toBe(true);
  });

  it('cancel ends a request with an end frame and ignores its later replies', () => {
    const { c, written } = client();
    const cb = vi.fn();
    c.request('signals', [], cb);
    c.cancel(1);
    c.cancel(1);
    c.messageReceived({ sig: 1, data: 'x' });
    expect(written.slice(1)).toEqual([{ end: 1 }]);
    expect(cb).not.toHaveBeenCalled();
  });

  it('destroy drops pending requests and stops writing', () => {
    const { c, written } = client();
    const cb = vi.fn();
    c.request('op', [], cb);
    c.destroy();
    c.messageReceived({ ack: 1, data: 1 });
    c.request('again', []);
    expect(cb).not.toHaveBeenCalled();
    expect(written).toHaveLength(1);
  });
});
