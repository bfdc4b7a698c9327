import { describe, expect, it } from 'vitest';
import type { EndedRequest } from '../store/types';
import { requestEndWords } from './requestEndWords';

const ended = (extra: Partial<EndedRequest>): EndedRequest => ({ luid: 'a', ruid: 'b', name: 'Bob', declined: false, ...extra });

describe('a sent request that ended, in plain words', () => {
  it.each<[string, Partial<EndedRequest>, RegExp]>([
    ['another device of the identity known there', { code: 403, msg: 'Identity known with other signers' }, /^Bob's device knows Ann by your other devices/],
    ['a signer not proven', { code: 403, msg: 'Signer not proven a signer of the identity: 1234' }, /could not confirm that this device belongs to Ann/],
    ['its owner declined', { declined: true, code: 460, msg: 'Declined' }, /^Bob declined your request/],
    ['an answer refused here', { reason: 'answer signed by a key declined on this device' }, /answered from a device you declined before/],
    ['something this page cannot put', { code: 403, msg: 'Join mode not enabled' }, /^Bob's device refused the request: “Join mode not enabled” \(403\)\.$/],
    ['by a peer whose code gave no name', { name: '', code: 500, msg: 'Could not store request' }, /^Their device could not keep your request/],
  ])('%s', (_n, extra, words) => {
    const text = requestEndWords(ended(extra), 'Ann');
    expect(text).toMatch(words);
    // What the page knows how to put is not left in the core's own words.
    if (!/refused the request:/.test(text) && extra.msg) expect(text).not.toContain(extra.msg);
  });
});
