import { NAME_TOO_LONG, nameTooLong } from '../store/names';
import { InfoOutlineIcon } from './icons';
import styles from './NameHint.module.css';

export function NameHint() {
  return (
    <p className={styles.hint}>
      <InfoOutlineIcon className={styles.icon} />
      <span className={styles.text}>The name others see when you contact them. You can change it later.</span>
    </p>
  );
}

/** The name's limit in plain words, while the name is past it. */
export function NameTooLongNote({ name }: { name: string }) {
  if (!nameTooLong(name)) return null;
  return <p className={styles.tooLong} role="alert" data-testid="name-too-long">{NAME_TOO_LONG}</p>;
}
