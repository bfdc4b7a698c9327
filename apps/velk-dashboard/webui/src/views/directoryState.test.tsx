import { act, renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { Deferred, ERR, id } from '../test/fakeBackend';
import { connect } from '../test/viewHarness';
import { DIRECTORY_NOT_SET_UP, DIRECTORY_UNREACHABLE, useDirectoryState } from './directoryState';

const entry = (n: number, name: string) => ({ uid: id(n), name, cert: new Uint8Array([n]) });

describe('directory state', () => {
  it('keeps the answer of the last search asked, not the last answered', async () => {
    const first = new Deferred();
    const second = new Deferred();
    const link = connect().answer('directory.status', { data: { connected: true } }).answer('directory.find', first, second);
    const { result } = renderHook(() => useDirectoryState());
    let a!: Promise<void>;
    let b!: Promise<void>;
    act(() => { a = result.current.search('ann'); });
    act(() => { b = result.current.search('bob'); });
    await act(async () => { second.resolveData([entry(2, 'Bob')]); await b; });
    await act(async () => { first.resolveData([entry(1, 'Ann')]); await a; });
    expect(result.current.entries.map((e) => e.name)).toEqual(['Bob']);
    expect(result.current.searchLoading).toBe(false);
    expect(link.calls.filter((c) => c.op === 'directory.find').map((c) => c.args)).toEqual([['ann'], ['bob']]);
  });

  it('an empty query while a search runs ends the wait and drops the late answer', async () => {
    const pending = new Deferred();
    connect().answer('directory.status', { data: { connected: true } }).answer('directory.find', pending);
    const { result } = renderHook(() => useDirectoryState());
    let running!: Promise<void>;
    act(() => { running = result.current.search('ann'); });
    expect(result.current.searchLoading).toBe(true);
    await act(async () => { await result.current.search(''); });
    expect(result.current.searchLoading).toBe(false);
    await act(async () => { pending.resolveData([entry(1, 'Ann')]); await running; });
    expect(result.current.searchLoading).toBe(false);
    expect(result.current.entries).toEqual([]);
  });

  it('leaves out the searching identity, sends the query as typed and keeps entries after a failure', async () => {
    const link = connect().answer('directory.status', { err: ERR })
      .answer('directory.find', { data: [entry(1, 'Me'), entry(2, 'Bob'), { name: 'NoUid' }] }, { err: { code: 500, msg: '' } });
    const { result } = renderHook(() => useDirectoryState());
    await act(async () => { await result.current.search(' b ', id(1)); });
    expect(result.current.entries.map((e) => e.name)).toEqual(['Bob', 'NoUid']);
    expect(result.current.connected).toBe(false);
    await act(async () => { await result.current.search('x'); });
    expect(result.current.error).toBe('Search failed');
    expect(result.current.entries).toHaveLength(2);
    await act(async () => { await result.current.search('   '); });
    expect(result.current.entries).toEqual([]);
    expect(link.calls.filter((c) => c.op === 'directory.find')).toHaveLength(2);
    expect(link.calls.find((c) => c.op === 'directory.find')?.args).toEqual([' b ']);
  });

  it.each([
    ['success', { data: true }, true, null],
    ['false', { data: false }, false, 'Failed to send contact request'],
    ['error', { err: ERR }, false, 'boom'],
  ])('a contact request that ends in %s reports it', async (_n, answer, ok, error) => {
    connect().answer('directory.status', { data: { connected: true } }).answer('directory.friendRequest', answer as never);
    const { result } = renderHook(() => useDirectoryState());
    let outcome: { ok: boolean } | undefined;
    await act(async () => { outcome = await result.current.sendContactRequest(id(1), entry(2, 'Bob')); });
    expect(outcome?.ok).toBe(ok);
    expect(result.current.error).toBe(error);
  });

  it.each([
    ['says it is not connected', { data: { connected: false } }],
    ['says one elsewhere is not connected', { data: { connected: false, onThisMachine: false } }],
    ['fails to answer', { err: ERR }],
  ])('publish and unpublish fail at once with the reason when the status %s, sending nothing', async (_n, status) => {
    // The backend would hold both calls until their deadline.
    const link = connect().answer('directory.status', status as never)
      .answer('directory.publish', 'never').answer('directory.unpublish', 'never');
    const { result } = renderHook(() => useDirectoryState());
    const outcomes: unknown[] = [];
    await act(async () => {
      outcomes.push(await result.current.publish(id(1)));
      outcomes.push(await result.current.unpublish(id(1)));
    });
    expect(outcomes).toEqual([0, 1].map(() => ({ ok: false, error: 'Directory not reachable from this device.' })));
    expect(result.current.error).toBe('Directory not reachable from this device.');
    expect(result.current.connected).toBe(false);
    expect(link.ops().filter((op) => op.startsWith('directory.') && op !== 'directory.status')).toEqual([]);
  });

  // The built-in directory points at this computer: nothing answering there
  // means none was set up, which is said, and is no error.
  it.each([
    ['one on this computer that does not answer', { connected: false, onThisMachine: true }, false],
    ['one on this computer that answers', { connected: true, onThisMachine: true }, true],
    ['one elsewhere that does not answer', { connected: false, onThisMachine: false }, true],
  ])('tells whether a directory is set up: %s', async (_n, status, setUp) => {
    const link = connect().answer('directory.status', { data: status }).answer('directory.publish', { data: true });
    const { result } = renderHook(() => useDirectoryState());
    await waitFor(() => expect(result.current.setUp).toBe(setUp));
    let outcome: unknown;
    await act(async () => { outcome = await result.current.publish(id(1)); });
    if (status.connected) expect(outcome).toEqual({ ok: true });
    else expect(outcome).toEqual({ ok: false, error: setUp ? DIRECTORY_UNREACHABLE : DIRECTORY_NOT_SET_UP });
    expect(result.current.error).toBe(setUp && !status.connected ? DIRECTORY_UNREACHABLE : null);
    expect(link.ops().includes('directory.publish')).toBe(status.connected);
  });

  it('publishes with one argument, or two with a meta value', async () => {
    const link = connect().answer('directory.status', { data: { connected: true } }).answer('directory.publish', { data: true });
    const { result } = renderHook(() => useDirectoryState());
    await act(async () => { await result.current.publish(id(1)); await result.current.publish(id(1), { a: 1 }); });
    expect(link.calls.filter((c) => c.op === 'directory.publish').map((c) => c.args.length)).toEqual([1, 2]);
  });
});
