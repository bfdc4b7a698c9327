// The banner of an app's admin request that brought the owner to one identity.
import type { FocusRecord } from '../store/types';
import { appStore } from '../store/appStore';
import { shortAppId } from '../rpc/identifier';
import { closeDashboardWindow } from '../window/windowFunctions';
import type { PageRow } from './IdentityCard';
import { CheckIcon, DevicesIcon, PersonAddIcon } from './icons';
import styles from './PeoplePage.module.css';

export function AdminFocusBanner({ focus, row, joinCode, countdown, onAddContact, onShowCode }: {
  focus: FocusRecord;
  row: PageRow | null;
  joinCode: string | null;
  countdown: string | null;
  onAddContact(): void;
  onShowCode(): void;
}) {
  const name = <b>{row?.name ?? 'this identity'}</b>;
  const app = <b>{focus.appName}</b>;
  let text;
  if (focus.kind === 'manage') text = <>Opened from {app} on {name}.</>;
  else if (focus.kind === 'contact') text = <>Adding a contact to {name} for {app}.</>;
  else if (joinCode) {
    text = (
      <>Waiting for your other device to join {name} — code <b className={styles.joinCode} data-testid="join-code">{joinCode}</b>
        {countdown && ` · closes in ${countdown}`}</>
    );
  } else text = <>Adding a device to {name} for {app}.</>;

  const done = async () => {
    await appStore.getState().adminRequest.complete(true);
    closeDashboardWindow();
  };

  return (
    <div className={styles.focusBanner} data-testid="admin-focus-banner">
      <p className={styles.focusText}>{text} App id <code>{shortAppId(focus.appId)}</code></p>
      <div className={styles.focusActions}>
        {row && focus.kind === 'contact' && (
          <button className={styles.focusPrimary} data-testid="admin-focus-contact" onClick={onAddContact}><PersonAddIcon /> Add contact</button>
        )}
        {row && focus.kind === 'join' && (
          <button className={styles.focusPrimary} data-testid="admin-focus-join" onClick={onShowCode}><DevicesIcon /> Show code</button>
        )}
        <button className={styles.focusDone} data-testid="admin-focus-done" onClick={() => void done()}><CheckIcon /> Done</button>
      </div>
    </div>
  );
}
