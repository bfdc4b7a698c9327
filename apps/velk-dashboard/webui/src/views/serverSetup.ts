// Whether the servers Velk may use are set up. The built-in endpoints are
// build settings whose defaults point at this computer, so that a build
// talks to no server until its owner sets one up (README, "Outside
// endpoints"). Hence the rule: a server on this computer that does not
// answer means none is set up, which is no error; one elsewhere that does
// not answer is set up and out of reach. One on this computer that answers
// (a test server) is set up. The backend says whether its directory is on
// this computer; relays are read here from the core's relay list.
import type { BackendLink } from '../store/types';
import type { RelayRow } from './relayDht';

/** Whether a relay's "a.b.c.d:port" is on this computer (127.0.0.0/8). */
export const onThisComputer = (host: string) => host.startsWith('127.');

export type RelaySetup =
  | { kind: 'connected' }
  | { kind: 'unanswered'; hosts: string[] }  // set up elsewhere, none answering
  | { kind: 'none' };

export function relaySetup(rows: RelayRow[]): RelaySetup {
  if (rows.some((r) => r.connected)) return { kind: 'connected' };
  const elsewhere = [...new Set(rows.map((r) => r.host).filter((h) => !onThisComputer(h)))];
  return elsewhere.length > 0 ? { kind: 'unanswered', hosts: elsewhere } : { kind: 'none' };
}

/** The core's relays as a setup; none when the list cannot be read. */
export async function readRelaySetup(rpc: BackendLink): Promise<RelaySetup> {
  try {
    const [err, data] = await rpc.velk('relay.list', []);
    return relaySetup(!err && Array.isArray(data) ? data as RelayRow[] : []);
  } catch {
    return { kind: 'none' };
  }
}
