// An identity heard on the local network, named with the check code of the
// device that announced it: two devices of one identity announce the same
// name, and the code is the one that device shows at a join.
import type { NearbyEntry } from '../store/types';
import styles from './nearbyName.module.css';

export function NearbyName({ peer, className }: { peer: NearbyEntry; className?: string }) {
  return (
    <span className={`${styles.name} ${className ?? ''}`}>
      {peer.name}
      {peer.fingerprint && <span className={styles.code} title="This device's check code" data-testid="nearby-check-code">{peer.fingerprint}</span>}
    </span>
  );
}
