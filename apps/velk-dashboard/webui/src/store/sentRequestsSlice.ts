// Contact requests the owner sent: those on their way (the core keeps them
// until they are answered) and those that ended without a contact, refused
// or declined by the other side, which the owner is told of until they
// dismiss it or ask again.
import { hexOrNull } from '../rpc/identifier';
import { NOT_CONNECTED } from '../rpc/rpcService';
import type { AppGet, AppState, ImmerSet } from './appStore';
import { latestOnly } from './latest';
import { fail, failFrom, ok } from './outcome';
import type { EndedRequest } from './types';

const samePair = (e: { luid: string; ruid: string }, luid: string, ruid: string) => e.luid === luid && e.ruid === ruid;

/**
 * The ended request a core signal ("contactRequest.rejected" or
 * "contactRequest.declined") names, or null when it names none (a join's
 * expiry, an older core). Texts come from the other side: kept as text.
 */
export function endedRequest(declined: boolean, value: unknown): EndedRequest | null {
  const v = (value ?? {}) as Record<string, unknown>;
  const luid = hexOrNull(v.luid);
  const ruid = hexOrNull(v.ruid);
  if (!luid || !ruid) return null;
  const text = (x: unknown) => (typeof x === 'string' && x !== '' ? x : undefined);
  return {
    luid,
    ruid,
    name: text(v.name) ?? '',
    declined: declined || v.code === 460,
    code: typeof v.code === 'number' ? v.code : undefined,
    msg: text(v.msg),
    reason: text(v.reason),
  };
}

export function createSentRequestsSlice(set: ImmerSet, get: AppGet) {
  const order = latestOnly();
  const slice: Pick<AppState, 'sentRequest'> = {
    sentRequest: {
      list: [],
      ended: [],
      async refresh() {
        const rpc = get().rpc;
        if (!rpc) return fail(NOT_CONNECTED.msg, NOT_CONNECTED);
        const seq = order.begin();
        const [err, data] = await rpc.velk('identity.contact.request.sent', []);
        if (!order.fresh(seq)) return ok();
        if (err || !Array.isArray(data)) return failFrom(err, 'Could not read the requests you sent');
        set((s) => { s.sentRequest.list = data as never; });
        return ok();
      },
      noteEnded(declined, value) {
        const ended = endedRequest(declined, value);
        if (ended) {
          set((s) => {
            s.sentRequest.ended = [ended, ...s.sentRequest.ended.filter((e) => !samePair(e, ended.luid, ended.ruid))];
          });
        }
        void get().sentRequest.refresh();
      },
      forget(luid, ruid) {
        set((s) => {
          s.sentRequest.ended = s.sentRequest.ended.filter((e) => (ruid === undefined ? e.luid !== luid : !samePair(e, luid, ruid)));
        });
      },
    },
  };
  return slice;
}
