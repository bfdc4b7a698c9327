// connect: opens the backend link, subscribes to the one signal stream and
// loads the first data; the dispatch table turns signals into refreshes.
import { toHex } from '../rpc/identifier';
import { bringToFront } from '../window/windowFunctions';
import type { AppGet, AppState, ImmerSet } from './appStore';
import { fail, ok, type Outcome } from './outcome';
import type { AdminRequest, BackendLink, HealthReport, ProgressEvent } from './types';
import { uiStore } from './uiStore';

/** A contact's answer that this device refused: not signed by a key of the invite. */
export const UNPROVEN_CONTACT_TEXT =
  'An answer to your contact request did not come from the identity you asked, so it was not added.';

export const INITIAL_HEALTH: HealthReport = {
  status: 'connecting',
  message: 'Connecting to backend...',
  db: 'connecting',
  velk: 'initializing',
  store: 'initializing',
  webserver: 'starting',
};

interface SignalWindow {
  rpc?: BackendLink;
  receivedSignals?: { timestamp: number; message: string }[];
  signalSubscriptionStatus?: string;
}
const inspect = (): SignalWindow => window as unknown as SignalWindow;

type Effect = (get: AppGet, set: ImmerSet, value: unknown) => void;

const ignore = (p: Promise<unknown>) => { p.catch(() => undefined); };

// What the signal says is noted; the page shows presence from the links
// that the connection list, read again here, holds.
function presence(online: boolean): Effect {
  return (get, set, value) => {
    if (!value || typeof value !== 'object') return;
    ignore(get().connections.refresh());
    const v = value as { ruid?: Uint8Array; luid?: Uint8Array; rhid?: Uint8Array };
    const own = get().identity ? toHex(get().identity!.uid) : undefined;
    set((s) => {
      if (v.ruid) s.onlineStatus[toHex(v.ruid)] = online;
      if (v.luid && s.identity && toHex(v.luid) !== own) s.onlineStatus[toHex(v.luid)] = online;
      if (v.rhid) {
        const hosts = new Set(s.peerHosts);
        if (online) hosts.add(toHex(v.rhid)); else hosts.delete(toHex(v.rhid));
        s.peerHosts = hosts;
      }
    });
  };
}

const download: Effect = (get, _set, value) => get().transfer.download.event(value as ProgressEvent);

export const DISPATCH: Record<string, Effect> = {
  'document.changed': (get) => {
    get().document.change();
    ignore(get().introduction.refresh());
    ignore(get().contactRequest.refresh());
  },
  'document.sync.end': (get) => get().document.change(),
  'upload.progress': (get, _set, value) => get().transfer.upload.event(value as ProgressEvent),
  'download.start': download,
  'download.progress': download,
  'download.complete': download,
  contactRequest: (get) => {
    ignore(get().contactRequest.refresh());
    ignore(get().updateIdentity());
  },
  // A sent request answered: it is no longer on its way.
  'contactRequest.pending': (get) => ignore(get().sentRequest.refresh()),
  contactRequestAccepted: (get) => ignore(get().sentRequest.refresh()),
  'contactRequest.declined': (get, _set, value) => get().sentRequest.noteEnded(true, value),
  'contactRequest.rejected': (get, _set, value) => {
    const joinWaited = get().joinIdentity.status === 'waiting';
    get().joinIdentity.rejected(value);
    if (joinWaited && get().joinIdentity.status === 'error') return;
    get().sentRequest.noteEnded(false, value);
    // A reason comes only with an answer this device refused.
    if (typeof (value as { reason?: unknown } | null | undefined)?.reason === 'string') {
      uiStore.getState().toast.error(UNPROVEN_CONTACT_TEXT);
    }
  },
  'joinMode.locked': (get) => {
    ignore(get().updateIdentity());
    get().joinMode.setLocked(true);
  },
  nearby: (get) => ignore(get().discovery.local.refresh()),
  identity: (get) => {
    ignore(get().updateIdentity().then(() => {
      get().joinIdentity.checkCompletion();
      return get().joinMode.syncFromIdentities();
    }));
  },
  'peer.online': presence(true),
  'peer.offline': presence(false),
  connection: (get) => ignore(get().connections.refresh()),
  // An app removed, or its grant withdrawn, takes its requests with it.
  app: (get) => {
    ignore(get().apps.refresh());
    ignore(get().adminRequest.refresh());
  },
  'app.pending': (get) => {
    ignore(get().appApproval.refresh().then((o) => { if (o.ok && o.value) return bringToFront(); }));
  },
  // The new request at once, then the core's whole list: what it no longer
  // keeps leaves the prompt.
  'admin.request': (get, _set, value) => {
    if (value) {
      get().adminRequest.handleRequest(value as AdminRequest);
      ignore(bringToFront());
    }
    ignore(get().adminRequest.refresh());
  },
  'backend.health': (_get, set, value) => {
    if (!value) return;
    const { notice } = value as HealthReport;
    if (typeof notice === 'string' && notice) uiStore.getState().toast.notice(notice);
    set((s) => {
      s.health = value as HealthReport;
      if ((value as HealthReport).status === 'ready') {
        s.ready = true;
        s.connecting = false;
      }
    });
  },
};

// Resolves once the backend has reported "ready" on the stream (or the
// stream failed): the backend holds every other request until its start-up
// is done, which may wait for the person at the system keyring's question,
// so a request sent earlier would only run into the page's time-out.
function subscribe(get: AppGet, set: ImmerSet, rpc: BackendLink, now: () => number): Promise<void> {
  const w = inspect();
  w.receivedSignals = [];
  w.signalSubscriptionStatus = 'connecting';
  return new Promise((resolve) => {
    rpc.requestCallback('signals', [], (error, data) => {
      if (error) {
        const msg = (error as { msg?: string }).msg ?? String(error);
        w.signalSubscriptionStatus = `error: ${msg}`;
        console.error('Signal subscription error:', error);
        resolve();
        return;
      }
      const item = Array.isArray(data) ? data : [data];
      const [name, value] = item as [unknown, unknown];
      if (name === 'ok' && item.length === 1) {
        w.signalSubscriptionStatus = 'connected';
        return;
      }
      if (typeof name !== 'string') return;
      w.receivedSignals?.push({
        timestamp: now(),
        message: `Signal: ${name} ${value ? 'with data' : 'no data'}`,
      });
      DISPATCH[name]?.(get, set, value);
      if (get().ready) resolve();
    });
  });
}

export function createConnectionSlice(set: ImmerSet, get: AppGet, makeLink: () => BackendLink, now: () => number) {
  const slice: Pick<AppState, 'ready' | 'connecting' | 'health' | 'rpc' | 'connect'> = {
    ready: false,
    connecting: false,
    health: INITIAL_HEALTH,
    rpc: null,

    async connect(): Promise<Outcome> {
      if (get().connecting || get().ready) return ok();
      set((s) => { s.connecting = true; });
      try {
        get().rpc?.destroy();
        const rpc = makeLink();
        inspect().rpc = rpc;
        await rpc.connect();
        set((s) => { s.rpc = rpc as never; });
        // Signals first: a change between a load and the subscription
        // would otherwise be lost. The loads wait for the ready report.
        await subscribe(get, set, rpc, now);
        await get().joinIdentity.cleanStale();
        await get().updateIdentity();
        await get().discovery.local.refresh();
        await get().contactRequest.refresh();
        ignore(get().sentRequest.refresh());
        ignore(get().introduction.refresh());
        ignore(get().transfer.list());
        ignore(get().connections.refresh());
        ignore(get().loadLocalHid());
        // A join window opened before this page was loaded.
        ignore(get().joinMode.syncFromIdentities());
        ignore(get().adminRequest.refresh());
        ignore(get().appApproval.refresh());
        return ok();
      } catch (e) {
        console.error('Failed to connect:', e);
        set((s) => { s.ready = false; s.connecting = false; });
        return fail(e instanceof Error ? e.message : String(e));
      }
    },
  };
  return slice;
}
