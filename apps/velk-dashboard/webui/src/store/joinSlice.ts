// Join mode (this device's open join window) and joining another device's
// identity through a temporary identity of this device.
import { encodeFrame } from '../rpc/cbor';
import { bytesEqual, hexOrNull, toHex, type Identifier } from '../rpc/identifier';
import { NOT_CONNECTED } from '../rpc/rpcService';
import type { AppGet, AppState, ImmerSet } from './appStore';
import { loadJoinTempUids, saveJoinTempUids } from './joinTempUids';
import { fail, failFrom, ok, refusal, type Outcome } from './outcome';
import type { IdentityRow, NearbyEntry } from './types';

const notConnected = () => fail(NOT_CONNECTED.msg, NOT_CONNECTED);

export const REJECTED_TEXT =
  'The other device rejected the request — check the join code and that join mode is still on there.';

/** When the core refused the answer itself: it was not signed by a key the join code lists. */
export const UNPROVEN_ANSWER_TEXT =
  'The answer did not come from a device of the identity you asked to join, so nothing was taken over. Check that you picked the right identity and try again.';

/** Whole seconds left of a join window ending at `expiresMs`, or null when its end is unknown. */
export function joinSecondsLeft(expiresMs: number | null, nowMs: number): number | null {
  if (expiresMs === null) return null;
  return Math.max(0, Math.ceil((expiresMs - nowMs) / 1000));
}

function joinMeta(code: string): Uint8Array {
  return encodeFrame({ type: 'join-identity', code });
}

export function createJoinSlices(set: ImmerSet, get: AppGet, now: () => number) {
  // Removes stored temporary identities that still exist as own identities;
  // uids whose removal failed stay stored for the next try.
  async function removeStoredTemps(): Promise<void> {
    const rpc = get().rpc;
    const stored = loadJoinTempUids();
    if (!rpc || stored.length === 0) return;
    const [err, data] = await rpc.velk('identity.list', []);
    if (err || !Array.isArray(data)) return;
    const left: string[] = [];
    for (const row of data as IdentityRow[]) {
      const hex = toHex(row.uid);
      if (!row.privkey || !stored.includes(hex)) continue;
      const [removeErr] = await rpc.velk('identity.remove', [row.uid]);
      if (removeErr) left.push(hex);
    }
    saveJoinTempUids(left);
  }

  // The end of an identity's open window in page time, from the window's
  // document: the core's own expiry counts on the core's uptime clock.
  async function windowEnd(uidHex: string, code: string | null): Promise<number | null> {
    const rpc = get().rpc;
    if (!rpc) return null;
    const [err, data] = await rpc.request('joinWindow.list', []);
    if (err || !Array.isArray(data)) return null;
    const open = (data as { uid?: Identifier; code?: string; expires?: number }[])
      .find((w) => hexOrNull(w.uid) === uidHex && w.code === code);
    return typeof open?.expires === 'number' ? open.expires * 1000 : null;
  }

  async function send(target: { name: string; ruid: Identifier }, call: (temp: Identifier) => Promise<unknown[]>,
    errorFor: (err: unknown) => string): Promise<Outcome> {
    const rpc = get().rpc;
    if (!rpc) return notConnected();
    set((s) => {
      s.joinIdentity.status = 'requesting';
      s.joinIdentity.targetIdentity = target as never;
      s.joinIdentity.error = null;
      // This attempt gets a key of its own: an earlier check code would mislead.
      s.joinIdentity.fingerprint = null;
    });
    const temp = await get().joinIdentity._createTemp();
    if (!temp) return fail(get().joinIdentity.error ?? 'Failed to create temporary identity');
    const [op, args] = await call(temp) as [string, unknown[]];
    const [callErr, data] = await rpc.velk(op, args);
    const err = callErr ?? (data === false ? { code: 0, msg: '' } : null);
    if (err) {
      await rpc.velk('identity.remove', [temp]);
      const text = errorFor(err);
      set((s) => {
        s.joinIdentity.status = 'error';
        s.joinIdentity.tempUid = null;
        s.joinIdentity.error = text;
      });
      return fail(text, err);
    }
    set((s) => { s.joinIdentity.status = 'waiting'; });
    return ok();
  }

  const slice: Pick<AppState, 'joinMode' | 'joinIdentity'> = {
    joinMode: {
      activeIdentity: null,
      code: null,
      expires: null,
      locked: false,

      async enable(uid, ttl) {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, data] = await rpc.request('joinWindow.open', ttl === undefined ? [uid] : [uid, ttl]);
        const refused = refusal(err, data, 'Could not open a join window');
        if (refused) return refused;
        // The answer's own expires is on the core's clock; its ttl is the
        // window's length from now.
        const answer = (data ?? {}) as { code?: string; ttl?: number };
        set((s) => {
          s.joinMode.activeIdentity = toHex(uid);
          s.joinMode.code = answer.code ?? null;
          s.joinMode.expires = typeof answer.ttl === 'number' ? now() + answer.ttl * 1000 : null;
          s.joinMode.locked = false;
        });
        return ok(answer.code ?? null);
      },

      async disable(uid) {
        const rpc = get().rpc;
        if (!rpc) return notConnected();
        const [err, data] = await rpc.request('joinWindow.close', [uid]);
        const refused = refusal(err, data, 'Could not close the join window');
        if (refused) return refused;
        set((s) => {
          s.joinMode.activeIdentity = null;
          s.joinMode.code = null;
          s.joinMode.expires = null;
        });
        return ok();
      },

      // A window the page knows already keeps its end; a new one (opened
      // elsewhere, or before a reload) takes it from its document.
      async syncFromIdentities() {
        const row = get().contacts.find((c) => c.privkey && c.joinMode);
        const active = row ? toHex(row.uid) : null;
        const code = row?.joinCode ?? null;
        const same = () => get().joinMode.activeIdentity === active && get().joinMode.code === code;
        if (same()) return;
        set((s) => {
          s.joinMode.activeIdentity = active;
          s.joinMode.code = code;
          s.joinMode.expires = null;
        });
        if (!active) return;
        const expires = await windowEnd(active, code);
        if (expires !== null && same()) set((s) => { s.joinMode.expires = expires; });
      },

      setLocked(locked) {
        set((s) => { s.joinMode.locked = locked; });
      },
    },

    joinIdentity: {
      status: 'idle',
      tempUid: null,
      targetIdentity: null,
      fingerprint: null,
      error: null,

      async start() {
        set((s) => {
          s.joinIdentity.status = 'searching';
          s.joinIdentity.error = null;
          s.joinIdentity.targetIdentity = null;
          s.joinIdentity.tempUid = null;
        });
        if (!get().rpc) return notConnected();
        await removeStoredTemps();
        await get().discovery.local.refresh();
        await get().updateIdentity();
        return ok();
      },

      sendRequest(peer: NearbyEntry, code: string) {
        return send({ name: peer.name, ruid: peer.ruid },
          async (temp) => ['nearby.contactRequest', [temp, peer.ruid, peer.rhid, joinMeta(code)]],
          () => 'Failed to send join request');
      },

      sendRequestToCert(target, cert, code) {
        return send(target,
          async (temp) => ['identity.contact.request.send', [temp, cert, joinMeta(code)]],
          (err) => failFrom(err, 'Failed to send join request').error);
      },

      async _createTemp() {
        const rpc = get().rpc;
        if (!rpc) return null;
        const [, host] = await rpc.velk('host.get', []);
        const name = (host as { name?: string } | undefined)?.name || 'device';
        const [err, data] = await rpc.velk('identity.create', [name]);
        const uid = (data as { uid?: Identifier } | undefined)?.uid;
        if (err || !uid) {
          set((s) => {
            s.joinIdentity.status = 'error';
            s.joinIdentity.error = 'Failed to create temporary identity';
          });
          return null;
        }
        saveJoinTempUids([...loadJoinTempUids(), toHex(uid)]);
        const [, rows] = await rpc.velk('identity.list', []);
        const row = Array.isArray(rows) ? (rows as IdentityRow[]).find((r) => bytesEqual(r.uid, uid)) : undefined;
        set((s) => {
          s.joinIdentity.tempUid = uid as never;
          s.joinIdentity.fingerprint = row?.signers?.[0]?.fingerprint ?? null;
        });
        return uid;
      },

      checkCompletion() {
        const j = get().joinIdentity;
        if (j.status !== 'waiting' || !j.targetIdentity) return;
        const row = get().contacts.find((c) => bytesEqual(c.uid, j.targetIdentity!.ruid));
        if (!row?.privkey) return;
        // The core drops the temporary identity itself when it takes the
        // joined one over; only one it still lists is removed here.
        const rpc = get().rpc;
        const temp = j.tempUid;
        if (rpc && temp && get().contacts.some((c) => bytesEqual(c.uid, temp))) void rpc.velk('identity.remove', [temp]);
        set((s) => {
          s.joinIdentity.status = 'success';
          s.joinIdentity.tempUid = null;
          s.joinIdentity.fingerprint = null;
        });
        void get().updateIdentity();
      },

      async cancel() {
        const rpc = get().rpc;
        const temp = get().joinIdentity.tempUid;
        if (rpc && temp) await rpc.velk('identity.remove', [temp]);
        set((s) => {
          s.joinIdentity.status = 'idle';
          s.joinIdentity.tempUid = null;
          s.joinIdentity.targetIdentity = null;
          s.joinIdentity.fingerprint = null;
          s.joinIdentity.error = null;
        });
        if (rpc) await get().updateIdentity();
        return ok();
      },

      // The core's rejection carries no value today; when a value names the
      // identity it concerns, a rejection of another identity's request
      // leaves the join alone.
      rejected(value) {
        const j = get().joinIdentity;
        if (j.status !== 'waiting') return;
        const v = value as { luid?: unknown; uid?: unknown; reason?: unknown } | null | undefined;
        const concerns = hexOrNull(v?.luid ?? v?.uid);
        if (concerns && (!j.tempUid || concerns !== toHex(j.tempUid))) return;
        // A reason comes only with an answer this device refused.
        const refusedHere = typeof v?.reason === 'string';
        set((s) => {
          s.joinIdentity.status = 'error';
          s.joinIdentity.error = refusedHere ? UNPROVEN_ANSWER_TEXT : REJECTED_TEXT;
        });
      },

      cleanStale: removeStoredTemps,
    },
  };
  return slice;
}
