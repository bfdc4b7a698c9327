import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { uiStore } from '../store/uiStore';
import { ERR, hex, id } from '../test/fakeBackend';
import { confirmYes, connect, own, show } from '../test/viewHarness';
import { DocumentInspector, EDIT_PAGE } from './DocumentInspector';
import { summarizeUpdate } from './inspectorParts';

const edit = (n: number) => ({ hash: id(100 + (n % 100)), uid: id(1), time: 1_700_000_000_000 + n, update: { $set: { name: `v${n}` } }, receivedAt: 1 });
const inspection = {
  hash: id(5), type: 'identity', owner: id(1), created: 1_700_000_000_000, updated: 1_700_000_100_000,
  share: { self: true }, rendered: { name: 'Ann' }, raw: { name: 'Ann', _type: 'identity' },
  versions: { original: { name: 'A', _type: 'identity' }, edits: Array.from({ length: EDIT_PAGE }, (_, i) => edit(i)), states: [], editCount: 120 },
  signatures: [{ uid: id(1), algo: 'ed25519', sign: new Uint8Array(64).fill(3) }],
};

function inspector() {
  const link = connect({ contacts: [own(1, 'Ann')], identity: own(1, 'Ann') })
    .answer('debug.document.inspect', { data: inspection })
    .answer('debug.document.edits', { data: { edits: Array.from({ length: 50 }, (_, i) => edit(50 + i)), states: [] } });
  show(<DocumentInspector hash={hex(5)} />);
  return link;
}

describe('document inspector', () => {
  it('shows the overview, sharing, signatures and the history page by page', async () => {
    const link = inspector();
    await screen.findByText('Version History');
    expect(screen.getByTestId('document-inspector').textContent).toContain('identity');
    expect(screen.getByTestId('sharing-view').textContent?.replace(/\s+/g, ' ').trim()).toBe('Self (owner devices) Private (owner only)');
    expect(screen.getAllByTestId('signature-item')).toHaveLength(1);
    fireEvent.click(screen.getByText('Version History'));
    expect(screen.getAllByTestId('version-item')).toHaveLength(50);
    expect(screen.getAllByText('50 / 120')).toHaveLength(2);
    await act(async () => { fireEvent.click(screen.getAllByText('Load more (70 remaining)')[0]); });
    expect(link.calls.find((c) => c.op === 'debug.document.edits')?.args.slice(1)).toEqual([50, 50]);
    expect(screen.getAllByTestId('version-item')).toHaveLength(100);
    expect(screen.getAllByText('Load more (20 remaining)').length).toBeGreaterThan(0);
  });

  // Whoever a document is shared with receives its whole signed log, what
  // it said before it was shared with them included: a reader cannot take
  // a document without it.
  it.each([['a shared document', { users: { [hex(2)]: { license: 'SRL' } } }], ['a private one', null]])(
    'says by the sharing of %s that sharing shares the history', async (_n, share) => {
      connect({ contacts: [own(1, 'Ann')], identity: own(1, 'Ann') })
        .answer('debug.document.inspect', { data: { ...inspection, share } });
      show(<DocumentInspector hash={hex(5)} />);
      const note = await screen.findByTestId('share-history-note');
      expect(note.textContent).toBe('Sharing a document shares its history, including what it said before.');
      expect(note.closest('[data-testid="effective-sharing"]')).not.toBeNull();
    });

  it('shows the load error in place of the view', async () => {
    connect().answer('debug.document.inspect', { err: { code: 404, msg: 'debug.document.inspect: not found' } });
    show(<DocumentInspector hash={hex(5)} />);
    expect((await screen.findByRole('alert')).textContent).toBe('debug.document.inspect: not found');
    expect(screen.queryByTitle('Refresh')).toBeNull();
  });

  it.each([['succeeds', { data: true }, true], ['fails', { err: ERR }, false]])('a purge that %s', async (_n, answer, ok) => {
    const link = inspector();
    link.answer('document.purge', answer as never);
    act(() => uiStore.getState().modal.open(<p>inspector</p>));
    await screen.findByText('Version History');
    await act(async () => { fireEvent.click(screen.getByTitle('Purge from local DB (permanent)')); });
    await act(async () => confirmYes());
    expect(link.calls.some((c) => c.op === 'document.purge')).toBe(true);
    expect(uiStore.getState().modal.stack.length).toBe(ok ? 0 : 1);
    if (!ok) expect(screen.getByRole('alert').textContent).toBe('boom');
  });

  it('summarizes an edit by its operators, else its body without system keys', () => {
    expect(summarizeUpdate({ $set: { a: 1 }, uid: 'x', other: 2 })).toEqual({ $set: { a: 1 } });
    expect(summarizeUpdate({ uid: 'x', time: 1, update: { $set: {} }, signed: true })).toEqual({ update: { $set: {} }, signed: true });
  });
});
