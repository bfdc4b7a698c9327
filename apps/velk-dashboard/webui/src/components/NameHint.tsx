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
