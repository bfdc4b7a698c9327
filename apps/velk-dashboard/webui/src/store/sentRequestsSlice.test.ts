import { describe, expect, it } from 'vitest';
import { Deferred, ERR, FakeLink, hex, id, storeWith } from '../test/fakeBackend';

const sentRow = (ruid: number, name: string) => ({ luid: id(1), ruid: id(ruid), name, kind: 'contact', created: 1, updated: 2 });
const refusal = (ruid: number, msg: string) => ({ luid: id(1).bytes, ruid: id(ruid).bytes, name: `P${ruid}`, code: 403, msg });

describe('requests the owner sent', () => {
  it('lists what the core keeps on its way; a failed or stale read leaves the newest list', async () => {
    const slow = new Deferred();
    const link = new FakeLink().answer('velk:identity.contact.request.sent', slow, { data: [sentRow(2, 'Bob')] }, { err: ERR });
    const store = storeWith(link);
    const first = store.getState().sentRequest.refresh();
    expect((await store.getState().sentRequest.refresh()).ok).toBe(true);
    slow.resolveData([]);
    await first;
    expect(store.getState().sentRequest.list.map((r) => r.name)).toEqual(['Bob']);
    expect((await store.getState().sentRequest.refresh()).ok).toBe(false);
    expect(store.getState().sentRequest.list).toHaveLength(1);
  });

  it('keeps one ended request per pair, the newest first, until it is forgotten', async () => {
    const store = storeWith(new FakeLink().answer('velk:identity.contact.request.sent', { data: [] }));
    const sent = () => store.getState().sentRequest;
    sent().noteEnded(false, refusal(2, 'first'));
    sent().noteEnded(false, refusal(3, 'other'));
    sent().noteEnded(true, { luid: id(1).bytes, ruid: id(2).bytes, name: 'P2' });
    expect(sent().ended.map((e) => [e.ruid, e.declined])).toEqual([[hex(2), true], [hex(3), false]]);
    sent().forget(hex(1), hex(2));
    expect(sent().ended.map((e) => e.msg)).toEqual(['other']);
    // An identity deleted here takes all of its own along.
    sent().noteEnded(false, { ...refusal(4, 'of another identity'), luid: id(9).bytes });
    sent().forget(hex(1));
    expect(sent().ended.map((e) => e.msg)).toEqual(['of another identity']);
  });
});
