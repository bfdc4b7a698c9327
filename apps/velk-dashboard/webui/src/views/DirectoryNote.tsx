// What a directory view says of the directory itself: that none is set up
// (no error: a build talks to no server until its owner sets one up), or,
// for one set up, that it is out of reach.
import { InfoIcon } from '../components/icons';
import { SetUpServersLink } from '../components/OutsideEndpoints';
import styles from './joinDevice.module.css';
import type { DirectoryState } from './directoryState';

export function DirectoryNote({ directory, unreachable }: { directory: DirectoryState; unreachable: string }) {
  if (directory.setUp === false) {
    return (
      <p className={styles.linkNote} data-testid="directory-not-set-up">
        <InfoIcon className={styles.noteIcon} />
        <span>No directory is set up for this device, so there is no searching by name here. <SetUpServersLink>How to set one up</SetUpServersLink></span>
      </p>
    );
  }
  return directory.connected === false ? <p className={styles.errorText}>{unreachable}</p> : null;
}
