// Contact requests, introductions, nearby peers and transfers: what arrives
// from other people and devices, and what the owner sends them.
import { bytesEqual, toHex, type Identifier } from '../rpc/identifier';
import { NOT_CONNECTED } from '../rpc/rpcService';
import type { AppGet, AppState, ImmerSet } from './appStore';
import { latestOnly } from './latest';
import { fail, failFrom, ok, refusal, type Outcome } from './outcome';
import type { IntroductionRow, NearbyEntry, ProgressEvent, RequestRow } from './types';

const notConnected = () => fail(NOT_CONNECTED.msg, NOT_CONNECTED);

export function createRequestSlices(set: ImmerSet, get: AppGet) {
  const requestOrder = latestOnly();
  // Decides the request the owner saw, by its document hash: never another
  // request that happens to share its pair of identities.
  async function decide(op: string, hash: Identifier | string): Promise<Outcome> {
    const hex = toHex(hash);
    const row = get().contactRequest.list.find((r) => toHex(r.hash) === hex);
    if (!row) return fail('This request is no longer pending');
    const rpc = get().rpc;
    if (!rpc) return notConnected();
    const [err, data] = await rpc.request(op, [row.hash]);
    const refused = refusal(err, data, 'Could not decide the request');
    if (refused) return refused;
    await get().contactRequest.refresh();
    await get().updateIdentity();
    return ok();
  }

  async function introductionDecision(op: string, hash: Identifier, logText: string): Promise<Outcome> {
    const rpc = get().rpc;
    if (!rpc) return notConnected();
    const [err, data] = await rpc.request(op, [hash]);
    const refused = refusal(err, data, 'Could not answer the introduction');
    if (refused) {
      console.error(logText, err ?? data);
      return refused;
    }
    await get().introduction.refresh();
    return ok();
  }

  const slice: Pick<AppState, 'contactRequest' | 'introduction' | 'discovery' | 'transfer'> = {
    contactRequest: {
      list: [],
      error: null,
      async refresh() {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const seq = requestOrder.begin();
        const [err, data] = await rpc.request('request.list', []);
        if (!requestOrder.fresh(seq)) return ok();
        if (err || !Array.isArray(data)) {
          const outcome = failFrom(err, 'Could not read requests');
          set((s) => { s.contactRequest.error = outcome.error; });
          return outcome;
        }
        set((s) => {
          s.contactRequest.list = (data as RequestRow[]).filter((r) => r.status === 'pending') as never;
          s.contactRequest.error = null;
        });
        return ok();
      },
      accept: (hash) => decide('request.accept', hash),
      decline: (hash) => decide('request.decline', hash),
    },

    introduction: {
      requests: [],
      async refresh() {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, data] = await rpc.request('introduction.requests', []);
        if (err) return failFrom(err, 'Could not read introductions');
        set((s) => { s.introduction.requests = (Array.isArray(data) ? data : []) as IntroductionRow[]; });
        return ok();
      },
      async create(uid, other, reason) {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, data] = await rpc.request('introduction.create', [uid, other, reason]);
        const refused = refusal(err, data, 'Failed to create introduction');
        if (refused) {
          console.error('Failed to create introduction:', err ?? data);
          return refused;
        }
        await get().introduction.refresh();
        return ok(data);
      },
      accept: (hash) => introductionDecision('introduction.accept', hash, 'Failed to accept introduction:'),
      decline: (hash) => introductionDecision('introduction.decline', hash, 'Failed to decline introduction:'),
    },

    discovery: {
      local: {
        list: [],
        async refresh() {
          const rpc = get().rpc;
          if (!rpc) return notConnected();
          const [err, data] = await rpc.velk('nearby.list', []);
          if (err || !Array.isArray(data)) return failFrom(err, 'Could not list nearby devices');
          const own = get().contacts.filter((c) => c.privkey).map((c) => c.uid);
          const list = (data as NearbyEntry[]).filter((e) => !own.some((uid) => bytesEqual(uid, e.ruid)));
          set((s) => { s.discovery.local.list = list as never; });
          return ok();
        },
        async contactRequest(luid, peer) {
          const rpc = get().rpc;
          if (!rpc) return notConnected();
          const [err, data] = await rpc.velk('nearby.contactRequest', [luid, peer.ruid, peer.rhid]);
          return refusal(err, data, 'Could not send the contact request') ?? ok();
        },
      },
    },

    transfer: {
      upload: {
        active: {},
        event(event: ProgressEvent) {
          set((s) => { s.transfer.upload.active[event.hash] = event; });
        },
      },
      download: {
        active: {},
        event(event: ProgressEvent) {
          set((s) => { s.transfer.download.active[event.hash] = event; });
        },
      },
      async list() {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, data] = await rpc.request('transfer.list', []);
        if (err) return failFrom(err, 'Could not list transfers');
        set((s) => { s.transfer.download.active = (data ?? {}) as Record<string, ProgressEvent>; });
        return ok();
      },
      async add(items, offset = 0) {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, data] = await rpc.request('transfer.add', [items, offset]);
        const refused = refusal(err, data, 'Could not add the transfers');
        if (refused) {
          console.error('Failed to add transfers:', err ?? data);
          return refused;
        }
        return ok();
      },
    },
  };
  return slice;
}
