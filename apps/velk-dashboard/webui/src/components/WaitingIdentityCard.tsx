// An identity this device holds a key of but whose identity document has not
// arrived yet, as right after joining it from another device: its name as
// the core knows it, and that its details are on their way.
import { PersonIcon } from './icons';
import styles from './PeoplePage.module.css';

export function WaitingIdentityCard({ hash, name }: { hash: string; name: string }) {
  return (
    <div className={styles.identityGroup} data-group={hash}>
      <div className={styles.identityCard} data-testid={`identity-waiting-${hash.slice(0, 8)}`}>
        <div className={styles.identityIcon}><PersonIcon /></div>
        <div className={styles.identityText}>
          <div className={styles.identityName}>{name}</div>
          <div className={styles.identityMeta}>Waiting for this identity's details from your other device…</div>
        </div>
      </div>
    </div>
  );
}
