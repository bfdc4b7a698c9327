import { describe, expect, it } from 'vitest';
import { Deferred, FakeLink, flush, hex, id, storeWith } from '../test/fakeBackend';

const row = (name: string) => ({ hash: id(1), name, hosts: [] });
const doc = (signers: number) => ({
  hash: hex(1), name: 'Ann', hosts: [], signers: Array.from({ length: signers }, (_, i) => ({ signerId: hex(10 + i) })),
});

describe('identity documents read by refreshes that overlap', () => {
  // The editor's read of Ann's document (one signer) starts first; a second
  // refresh starts while it runs, after the laptop joined (two signers):
  // the page's, which reads only the list, or the editor's next one. Their
  // answers come back in either order.
  it.each<[string, { newerReadsDoc: boolean; newerAnswersFirst: boolean }]>([
    ['the page\'s list answers first', { newerReadsDoc: false, newerAnswersFirst: true }],
    ['the newer document answers first', { newerReadsDoc: true, newerAnswersFirst: true }],
    ['the older document answers first', { newerReadsDoc: true, newerAnswersFirst: false }],
  ])('%s: each of the list and the document ends as its newest read gave it', async (_n, { newerReadsDoc, newerAnswersFirst }) => {
    const [older, newer] = [new Deferred(), new Deferred()];
    const link = new FakeLink()
      .answer('identity.list', { data: [row('Ann before')] }, { data: [row('Ann after')] })
      .answer('identity.get', older, newer);
    const store = storeWith(link);
    const docs = () => store.getState().identityDocuments;

    const first = docs().refresh(hex(1));
    await flush();
    const second = docs().refresh(newerReadsDoc ? hex(1) : undefined);
    await flush();
    const answers = [() => older.resolveData(doc(1)), () => newer.resolveData(doc(2))];
    for (const answer of newerAnswersFirst ? answers.reverse() : answers) {
      answer();
      await flush();
    }
    await Promise.all([first, second]);

    expect(docs().list.map((r) => r.name)).toEqual(['Ann after']);
    expect(docs().opened[hex(1)]?.signers).toHaveLength(newerReadsDoc ? 2 : 1);
    expect(docs().openErrors).toEqual({});
  });
});
