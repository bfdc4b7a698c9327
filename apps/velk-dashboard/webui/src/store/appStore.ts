// The page's application state: the backend link, the backend's health and
// everything read from the backend and the core, one slice per concern.
import { enableMapSet } from 'immer';
import { useStore } from 'zustand';
import { immer } from 'zustand/middleware/immer';
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Identifier } from '../rpc/identifier';
import { RpcService } from '../rpc/rpcService';
import { createAppsSlices } from './appsSlice';
import { createConnectionSlice } from './connection';
import { createIdentityDocumentsSlice } from './identityDocumentsSlice';
import { createIdentitySlice } from './identitySlice';
import { createJoinSlices } from './joinSlice';
import type { Outcome } from './outcome';
import { createRequestSlices } from './requestsSlice';
import { createSentRequestsSlice } from './sentRequestsSlice';
import type {
  AdminRequest, AppRow, BackendLink, ConnectionRow, ContactSettings, EndedRequest, FocusRecord, HealthReport,
  IdentityDocument, IdentityRow, IntroductionRow, NearbyEntry, PeerRow, PendingApp, ProgressEvent, RequestRow,
  SentRequestRow,
} from './types';

enableMapSet();

export type JoinStatus = 'idle' | 'searching' | 'requesting' | 'waiting' | 'success' | 'error';

export interface AppState {
  // connection, health and signals
  ready: boolean;
  connecting: boolean;
  health: HealthReport;
  rpc: BackendLink | null;
  connect(): Promise<Outcome>;

  // identity, contacts and presence
  identity: IdentityRow | null;
  contacts: IdentityRow[];
  contactMap: Record<string, IdentityRow>;
  /** Whether an identity list has been read, and why the last read failed. */
  identityLoad: { loaded: boolean; error: string | null };
  onlineStatus: Record<string, boolean>;
  connectedHosts: Set<string>;
  peerHosts: Set<string>;
  localHid: string | null;
  document: { lastUpdate: number; change(): void };
  connections: { list: ConnectionRow[]; error: string | null; refresh(): Promise<Outcome> };
  backend: { socket: string; init(): void };
  updateIdentity(): Promise<Outcome>;
  loadLocalHid(): Promise<Outcome>;
  createIdentity(name: string): Promise<Outcome<{ uid: Identifier; hash: Identifier }>>;

  // identity documents, as the People page and the identity editor show them
  identityDocuments: {
    /** The backend's identity list, ids as hex. */
    list: IdentityDocument[];
    /** Documents read whole (with their signers), by hex hash. */
    opened: Record<string, IdentityDocument>;
    /** Why the last whole read of a document failed, by hex hash. */
    openErrors: Record<string, string>;
    loaded: boolean;
    error: string | null;
    /** Reads the list and every document read whole so far, and `open` too. */
    refresh(open?: string): Promise<Outcome>;
    setHosts(hash: string, hosts: IdentityDocument['hosts']): void;
  };

  // apps, approval and admin requests
  apps: {
    list: AppRow[];
    error: string | null;
    peers: Record<string, PeerRow[]>;
    contactSettings: Record<string, ContactSettings>;
    refresh(): Promise<Outcome>;
    remove(wsid: Identifier): Promise<Outcome>;
    refreshPeers(wsid: Identifier): Promise<Outcome>;
    getContactSettings(wsid: Identifier, uid: Identifier): Promise<Outcome<ContactSettings>>;
    setContactSettings(wsid: Identifier, uid: Identifier, settings: ContactSettings): Promise<Outcome>;
  };
  appApproval: {
    pending: PendingApp[];
    refresh(): Promise<Outcome<boolean>>;
    approve(appId: Identifier): Promise<Outcome>;
    deny(appId: Identifier): Promise<Outcome>;
  };
  adminRequest: {
    /** The request the prompt shows: the first of the queue. */
    pending: AdminRequest | null;
    /** Requests waiting for an answer, oldest first. */
    queue: AdminRequest[];
    focus: FocusRecord | null;
    refresh(): Promise<Outcome>;
    handleRequest(request: AdminRequest): void;
    grant(requestId: number, uid: Identifier): Promise<Outcome>;
    cancel(requestId: number, reason?: string): Promise<Outcome>;
    complete(success: boolean, message?: string): Promise<Outcome>;
    contactDone(uid: string): Promise<boolean>;
  };

  // requests, introductions, nearby and transfers
  contactRequest: {
    list: RequestRow[];
    error: string | null;
    refresh(): Promise<Outcome>;
    accept(hash: Identifier | string): Promise<Outcome>;
    decline(hash: Identifier | string): Promise<Outcome>;
  };
  sentRequest: {
    /** The requests this device's core sent that wait for an answer. */
    list: SentRequestRow[];
    /** Sent requests that ended without a contact, newest first, one per pair. */
    ended: EndedRequest[];
    refresh(): Promise<Outcome>;
    /** A core signal that a sent request ended: noted, and the list read again. */
    noteEnded(declined: boolean, value: unknown): void;
    /**
     * Forgets the pair's ended request (hex uids): dismissed, or asked again;
     * without `ruid`, every one of `luid` (deleted here).
     */
    forget(luid: string, ruid?: string): void;
  };
  introduction: {
    requests: IntroductionRow[];
    refresh(): Promise<Outcome>;
    create(uid: Identifier, other: Identifier, reason: string): Promise<Outcome<unknown>>;
    accept(hash: Identifier): Promise<Outcome>;
    decline(hash: Identifier): Promise<Outcome>;
  };
  discovery: {
    local: {
      list: NearbyEntry[];
      refresh(): Promise<Outcome>;
      contactRequest(luid: Identifier, peer: NearbyEntry): Promise<Outcome>;
    };
  };
  transfer: {
    upload: { active: Record<string, ProgressEvent>; event(event: ProgressEvent): void };
    download: { active: Record<string, ProgressEvent>; event(event: ProgressEvent): void };
    list(): Promise<Outcome>;
    add(items: unknown, offset?: number): Promise<Outcome>;
  };

  // join mode and joining another device
  joinMode: {
    activeIdentity: string | null;
    code: string | null;
    /** The window's end in milliseconds since the epoch, when known. */
    expires: number | null;
    locked: boolean;
    enable(uid: Identifier, ttl?: number): Promise<Outcome<string | null>>;
    disable(uid: Identifier): Promise<Outcome>;
    syncFromIdentities(): Promise<void>;
    setLocked(locked: boolean): void;
  };
  joinIdentity: {
    status: JoinStatus;
    tempUid: Identifier | null;
    targetIdentity: { name: string; ruid: Identifier } | null;
    fingerprint: string | null;
    error: string | null;
    start(): Promise<Outcome>;
    sendRequest(peer: NearbyEntry, code: string): Promise<Outcome>;
    sendRequestToCert(target: { name: string; ruid: Identifier }, cert: Uint8Array, code: string): Promise<Outcome>;
    _createTemp(): Promise<Identifier | null>;
    checkCompletion(): void;
    cancel(): Promise<Outcome>;
    /** The rejection signal; `value` may name the identity it concerns. */
    rejected(value: unknown): void;
    /** Removes temporary identities a reload left behind. */
    cleanStale(): Promise<void>;
  };
}

export type ImmerSet = (fn: (state: AppState) => void) => void;
export type AppGet = () => AppState;

export interface AppStoreOptions {
  /** Makes the backend link; tests pass a fake. */
  makeLink?: () => BackendLink;
  /** Page clock in milliseconds. */
  now?: () => number;
}

export type AppStore = StoreApi<AppState>;

export function createAppStore(options: AppStoreOptions = {}): AppStore {
  const makeLink = options.makeLink ?? (() => new RpcService());
  const now = options.now ?? (() => Date.now());
  return createStore<AppState>()(
    immer<AppState>((rawSet, get) => {
      // Identifier values are not drafted (class instances), so the draft
      // and the state have one shape.
      const set = rawSet as unknown as ImmerSet;
      return {
        ...createConnectionSlice(set, get, makeLink, now),
        ...createIdentitySlice(set, get, now),
        ...createIdentityDocumentsSlice(set, get),
        ...createAppsSlices(set, get),
        ...createRequestSlices(set, get),
        ...createSentRequestsSlice(set, get),
        ...createJoinSlices(set, get, now),
      };
    }),
  ) as unknown as AppStore;
}

export const appStore = createAppStore();

export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStore(appStore, selector);
}
