// One view's client of the backend's directory operations: status poll,
// search, contact requests, publish and unpublish. Instances share nothing.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toHex, type Identifier } from '../rpc/identifier';
import { useAppStore } from '../store/appStore';
import { fail, failFrom, ok, refusal, type Outcome } from '../store/outcome';
import type { BackendLink } from '../store/types';

export interface DirectoryEntry {
  uid?: Identifier;
  name?: string;
  cert?: unknown;
  _id?: string;
  [key: string]: unknown;
}

export interface DirectoryState {
  entries: DirectoryEntry[];
  searchLoading: boolean;
  error: string | null;
  connected: boolean | null;
  // False when no directory is set up (serverSetup.ts: the backend's points
  // at this computer and nothing answers there); null until the first poll.
  setUp: boolean | null;
  search(query: string, exclude?: Identifier): Promise<void>;
  sendContactRequest(uid: Identifier, entry: DirectoryEntry): Promise<Outcome>;
  publish(uid: Identifier, meta?: unknown): Promise<Outcome>;
  unpublish(uid: Identifier): Promise<Outcome>;
}

export const DIRECTORY_POLL_MS = 10_000;
export const DIRECTORY_UNREACHABLE = 'Directory not reachable from this device.';
export const DIRECTORY_NOT_SET_UP = 'No directory is set up for this device.';

async function call(rpc: BackendLink, op: string, args: unknown[]) {
  try {
    return await rpc.request(op, args);
  } catch (e) {
    return [{ code: 0, msg: e instanceof Error ? e.message : '' }] as const;
  }
}

interface DirectoryStatus {
  connected: boolean;
  setUp: boolean;
}

/** Whether the backend's link to the directory is up, and whether one is set up; a failed answer says down, set up. */
async function directoryStatus(rpc: BackendLink): Promise<DirectoryStatus> {
  const [err, data] = await call(rpc, 'directory.status', []);
  const status = !err && data ? data as { connected?: unknown; onThisMachine?: unknown } : {};
  const connected = Boolean(status.connected);
  return { connected, setUp: connected || status.onThisMachine !== true };
}

export function useDirectoryState(): DirectoryState {
  const rpc = useAppStore((s) => s.rpc);
  const [entries, setEntries] = useState<DirectoryEntry[]>([]);
  const [searchLoading, setSearchLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [connected, setConnected] = useState<boolean | null>(null);
  const [setUp, setSetUp] = useState<boolean | null>(null);
  // Each search is numbered; only the answer to the last one asked counts.
  const searchSeq = useRef(0);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => { alive.current = false; };
  }, []);

  useEffect(() => {
    if (!rpc) return undefined;
    let stopped = false;
    const poll = async () => {
      const status = await directoryStatus(rpc);
      if (stopped) return;
      setConnected(status.connected);
      setSetUp(status.setUp);
    };
    void poll();
    const timer = setInterval(() => void poll(), DIRECTORY_POLL_MS);
    return () => { stopped = true; clearInterval(timer); };
  }, [rpc]);

  const search = useCallback(async (query: string, exclude?: Identifier) => {
    const seq = ++searchSeq.current;
    // Also ends the wait for a search in flight, whose answer no longer counts.
    if (!rpc || query.trim() === '') {
      setEntries([]);
      setSearchLoading(false);
      return;
    }
    setSearchLoading(true);
    setError(null);
    const [err, data] = await call(rpc, 'directory.find', [query]);
    if (!alive.current || seq !== searchSeq.current) return;
    setSearchLoading(false);
    if (err) {
      setError(failFrom(err, 'Search failed').error);
      return;
    }
    const excluded = exclude ? toHex(exclude) : null;
    const rows = (Array.isArray(data) ? data : []) as DirectoryEntry[];
    setEntries(rows.filter((e) => !e.uid || excluded === null || toHex(e.uid) !== excluded));
  }, [rpc]);

  const sendContactRequest = useCallback(async (uid: Identifier, entry: DirectoryEntry): Promise<Outcome> => {
    if (!rpc) return fail('We\'re not connected yet.');
    const [err, data] = await call(rpc, 'directory.friendRequest', [uid, entry]);
    const refused = refusal(err, data, 'Failed to send contact request');
    if (alive.current) setError(refused ? refused.error : null);
    return refused ?? ok();
  }, [rpc]);

  // The backend holds a call for a directory it cannot reach until the call's
  // 15 s deadline; asking first lets the owner hear at once why it failed.
  const change = useCallback(async (op: string, args: unknown[], fallback: string): Promise<Outcome> => {
    if (!rpc) return fail('We\'re not connected yet.');
    setError(null);
    const status = await directoryStatus(rpc);
    if (!status.connected) {
      // A directory nobody set up is said so, not reported out of reach.
      const why = status.setUp ? DIRECTORY_UNREACHABLE : DIRECTORY_NOT_SET_UP;
      if (alive.current) {
        setConnected(false);
        setSetUp(status.setUp);
        setError(status.setUp ? why : null);
      }
      return fail(why);
    }
    const [err, data] = await call(rpc, op, args);
    const refused = refusal(err, data, fallback);
    if (refused && alive.current) setError(refused.error);
    return refused ?? ok();
  }, [rpc]);

  const publish = useCallback((uid: Identifier, meta?: unknown) =>
    change('directory.publish', meta === undefined ? [uid] : [uid, meta], 'Failed to publish to directory'), [change]);
  const unpublish = useCallback((uid: Identifier) =>
    change('directory.unpublish', [uid], 'Failed to unpublish from directory'), [change]);

  return { entries, searchLoading, error, connected, setUp, search, sendContactRequest, publish, unpublish };
}
