// Shapes of what the backend and the core send, as the page reads them.
import type { Identifier } from '../rpc/identifier';
import type { ErrorValue, ResultPair } from '../rpc/rpcService';
import type { ReplyCallback } from '../rpc/frameClient';

/** What the stores need of the backend link; RpcService is the real one. */
export interface BackendLink {
  connect(): Promise<void>;
  request(op: string, args: unknown[]): Promise<ResultPair>;
  requestCallback(op: string, args: unknown[], callback: ReplyCallback): number;
  velk(op: string, args?: unknown[]): Promise<ResultPair>;
  destroy(): void;
}

export type { ErrorValue };

export interface Signer {
  signerId: Identifier;
  name?: string;
  fingerprint?: string;
}

export interface HostEntry {
  hostId: Identifier;
  name?: string;
  role?: string;
  lastSeen?: number;
  public?: boolean;
}

export interface IdentityRow {
  uid: Identifier;
  name: string;
  privkey: boolean;
  contacts?: Identifier[];
  signers?: Signer[];
  joinMode?: boolean;
  joinCode?: string;
  joinExpires?: number;
  hosts?: HostEntry[];
  // Every other device of this own identity refuses this device's links.
  refusedByOwnDevices?: boolean;
}

export interface ConnectionRow {
  rhid?: Identifier;
  ruid?: Identifier;
  [key: string]: unknown;
}

/** A host entry of an identity document (ids as the backend gives them). */
export interface DocumentHost {
  hostId?: unknown;
  host_id?: unknown;
  signerId?: unknown;  // the signer of the device the host is
  name?: string;
  role?: string;
  transports?: string[];
  public?: boolean;
}

/** A signer entry of an identity document. */
export interface DocumentSigner {
  signerId: unknown;
  name?: string;
  deviceClass?: string;
  permissions?: { canModifyIdentity?: boolean; canRemoveSigners?: boolean };
}

/** One identity document as the backend renders it; `signers` only when read whole. */
export interface IdentityDocument {
  hash: string;
  name: string;
  hosts: DocumentHost[];
  signers?: DocumentSigner[];
  // This device's signer was removed from the identity: it can no longer act for it.
  removed?: boolean;
}

export interface HealthReport {
  status: string;
  message: string;
  db: string;
  velk: string;
  store: string;
  webserver: string;
  /** Said once, as a toast: e.g. that the keys went to a key file. */
  notice?: string;
}

export interface AppRow {
  wsid: Identifier;
  name: string;
  admin: boolean;
  denied: boolean;
  online: boolean;
  protocol?: string;
  identities: Identifier[];
}

export interface PeerRow {
  ruid: Identifier;
  rhid: Identifier;
  bytesIn: number;
  bytesOut: number;
  transport: string;
}

export interface ContactSettings {
  mode: string;
  contacts: Identifier[];
}

export interface PendingApp {
  appId: Identifier;
  name: string;
  protocols: string[];
  admin: boolean;
}

export interface AdminRequest {
  id: number;
  appId: Identifier | Uint8Array;
  requestType: string;
  appName: string;
  access?: unknown;
}

export interface FocusRecord {
  requestId: number;
  appId: Identifier | Uint8Array;
  appName: string;
  kind: 'contact' | 'join' | 'manage';
  uid: string;
}

export interface RequestRow {
  hash: Identifier;
  luid: Identifier;
  ruid: Identifier;
  kind: 'contact' | 'join';
  status: string;
  name?: string;
  device?: string;
  fingerprint?: string;
  received?: number;
}

/** A contact request the core sent that waits for an answer (core identity.contact.request.sent). */
export interface SentRequestRow {
  luid: Identifier;
  ruid: Identifier;
  name: string;
  kind: 'contact' | 'join';
  created?: number;
  updated?: number;
}

/** A request the owner sent that ended without a contact; identifiers in hex. */
export interface EndedRequest {
  luid: string;
  ruid: string;
  /** The name the code it was sent from gave, or empty. */
  name: string;
  /** The other side's owner declined it. */
  declined: boolean;
  /** The other core's answer: its code and its own text. */
  code?: number;
  msg?: string;
  /** This core refused the other side's answer, and why. */
  reason?: string;
}

export interface IntroductionRow {
  hash: string;
  status: string;
  aboutName: string;
  reason: string;
}

export interface NearbyEntry {
  type: string;
  name: string;
  ruid: Identifier;
  rhid: Identifier;
  pubkey?: Identifier;
  transports?: string[];
  claim?: boolean;
  class?: string;
  rsid?: Identifier;
  // The announcing device's check code ("local" entries).
  fingerprint?: string;
}

export interface ProgressEvent {
  hash: string;
  [key: string]: unknown;
}
