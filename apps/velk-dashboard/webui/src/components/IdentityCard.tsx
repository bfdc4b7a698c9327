import type { IdentityRow } from '../store/types';
import { DevicesIcon, PersonIcon } from './icons';
import styles from './PeoplePage.module.css';

export function IdentityCard({ identity, primary }: { identity: IdentityRow; primary: boolean }) {
  const devices = identity.signers?.length ?? 0;
  return (
    <div className={styles.card} data-testid="identity-card" data-primary={primary || undefined}>
      <PersonIcon className={styles.avatar} />
      <div className={styles.details}>
        <div className={styles.name}>{identity.name}</div>
        <div className={styles.meta}>
          <code title={identity.uid.toString()}>{identity.uid.short()}</code>
          {devices > 0 && <span><DevicesIcon /> {devices}</span>}
        </div>
      </div>
    </div>
  );
}
