// Identity, contacts and presence: what the page knows of the owner's
// identities and contacts, reachable peers and hosts, and the own host.
import { toHex } from '../rpc/identifier';
import type { AppGet, AppState, ImmerSet } from './appStore';
import { loadJoinTempUids } from './joinTempUids';
import { latestOnly } from './latest';
import { fail, failFrom, ok } from './outcome';
import type { ConnectionRow, IdentityRow } from './types';
import { NOT_CONNECTED } from '../rpc/rpcService';

const notConnected = () => fail(NOT_CONNECTED.msg, NOT_CONNECTED);

/**
 * The owner's identity: the first row that holds a private key and is not a
 * temporary identity of a join, never a contact's row.
 */
export function pickOwnIdentity(rows: IdentityRow[]): IdentityRow | null {
  const temp = new Set(loadJoinTempUids());
  return rows.find((r) => r.privkey && !temp.has(toHex(r.uid))) ?? null;
}

export function createIdentitySlice(set: ImmerSet, get: AppGet, now: () => number) {
  const identityOrder = latestOnly();
  const slice: Pick<AppState,
    'identity' | 'contacts' | 'contactMap' | 'identityLoad' | 'onlineStatus' | 'connectedHosts' |
    'peerHosts' | 'localHid' | 'document' | 'connections' | 'backend' | 'updateIdentity' |
    'loadLocalHid' | 'createIdentity'> = {
    identity: null,
    contacts: [],
    contactMap: {},
    identityLoad: { loaded: false, error: null },
    onlineStatus: {},
    connectedHosts: new Set(),
    peerHosts: new Set(),
    localHid: null,

    document: {
      lastUpdate: 0,
      change() {
        set((s) => { s.document.lastUpdate = now(); });
      },
    },

    connections: {
      list: [],
      error: null,
      async refresh() {
        const rpc = get().rpc;
        const [err, data] = rpc ? await rpc.velk('connection.list', []) : [null, undefined];
        const rows = !err && Array.isArray(data) ? (data as ConnectionRow[]) : [];
        set((s) => {
          s.connections.list = rows;
          s.connections.error = err ? failFrom(err, 'Could not list connections').error : null;
          s.connectedHosts = new Set(rows.filter((r) => r.rhid).map((r) => toHex(r.rhid!)));
        });
        return err ? failFrom(err, 'Could not list connections') : ok();
      },
    },

    backend: {
      socket: '',
      init() {
        const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
        set((s) => { s.backend.socket = `${scheme}//${window.location.host}`; });
      },
    },

    // A failed read keeps what was shown and records the error, so a page
    // that could not read the list never says there are no identities.
    async updateIdentity() {
      const rpc = get().rpc;
      if (!rpc) return notConnected();
      const seq = identityOrder.begin();
      const [err, data] = await rpc.velk('identity.list', []);
      if (!identityOrder.fresh(seq)) return ok();
      if (err || !Array.isArray(data)) {
        const outcome = failFrom(err, 'Could not read your identities');
        set((s) => { s.identityLoad.error = outcome.error; });
        return outcome;
      }
      const rows = data as IdentityRow[];
      const map: Record<string, IdentityRow> = {};
      for (const row of rows) map[toHex(row.uid)] = row;
      set((s) => {
        s.identity = pickOwnIdentity(rows);
        s.contacts = rows;
        s.contactMap = map;
        s.identityLoad = { loaded: true, error: null };
      });
      return ok();
    },

    async loadLocalHid() {
      const rpc = get().rpc;
      if (!rpc) return notConnected();
      const [err, data] = await rpc.velk('host.get', []);
      if (err) return failFrom(err, 'Could not read this host');
      const hid = (data as { hid?: unknown } | null)?.hid;
      if (hid) set((s) => { s.localHid = toHex(hid as Uint8Array); });
      return ok();
    },

    async createIdentity(name) {
      if (name === '') return fail('Enter a name');
      const rpc = get().rpc;
      if (!rpc) return notConnected();
      const [err, data] = await rpc.request('identity.create', [name]);
      if (err) {
        console.error('Failed to create identity:', err);
        return failFrom(err, 'Could not create the identity');
      }
      const answer = data as { uid?: unknown; hash?: unknown } | null;
      if (!answer?.uid) return fail('The backend did not return the new identity', data);
      await get().updateIdentity();
      return ok(answer as never);
    },
  };
  return slice;
}
