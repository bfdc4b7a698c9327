// Who is linked to this device now, as Settings → Connections lists it: the
// one source of presence on the page. Signals seen earlier do not count, and
// a page loaded after a link came up still shows it.
import { useMemo } from 'react';
import { toHex } from '../rpc/identifier';
import { useAppStore } from './appStore';

/** Hex uids of the identities this core holds a link with. */
export function useLinkedIdentities(): Set<string> {
  const rows = useAppStore((s) => s.connections.list);
  return useMemo(() => new Set(rows.filter((r) => r.ruid).map((r) => toHex(r.ruid!))), [rows]);
}

/** Hex host ids of the devices this core holds a link with. */
export function useLinkedHosts(): Set<string> {
  return useAppStore((s) => s.connectedHosts);
}
