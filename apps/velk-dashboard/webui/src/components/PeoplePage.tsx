// The owner's identities as cards. Embedded in the onboarding it shows only
// the way on to the application.
import { toHex } from '../rpc/identifier';
import { useAppStore } from '../store/appStore';
import { CheckIcon } from './icons';
import { IdentityCard } from './IdentityCard';
import styles from './PeoplePage.module.css';

export function PeoplePage({ embedded = false, onComplete }: { embedded?: boolean; onComplete?: () => void }) {
  const contacts = useAppStore((s) => s.contacts);
  const identity = useAppStore((s) => s.identity);
  if (embedded) {
    return (
      <div className={styles.embedded}>
        <button className={styles.continueButton} data-testid="continue-to-app-button" onClick={onComplete}>
          <CheckIcon /> Continue to App
        </button>
      </div>
    );
  }
  const own = contacts.filter((c) => c.privkey);
  return (
    <div className={styles.page} data-testid="people-page">
      <h2 className={styles.heading}>Your identities</h2>
      {own.map((row) => (
        <IdentityCard key={toHex(row.uid)} identity={row} primary={identity !== null && toHex(identity.uid) === toHex(row.uid)} />
      ))}
    </div>
  );
}
