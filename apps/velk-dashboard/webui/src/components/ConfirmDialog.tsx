// Asks the pending confirmation; confirm resolves true, cancel and Escape false.
import { useEffect, useRef } from 'react';
import { useUiStore } from '../store/uiStore';
import styles from './ConfirmDialog.module.css';

export function ConfirmDialog() {
  const current = useUiStore((s) => s.confirm.current);
  const resolve = useUiStore((s) => s.confirm._resolve);
  const ref = useRef<HTMLDialogElement>(null);

  useEffect(() => {
    if (current && ref.current && !ref.current.open) ref.current.showModal();
  }, [current]);

  if (!current) return null;
  return (
    <dialog
      ref={ref}
      className={styles.dialog}
      data-testid="confirm-dialog"
      onCancel={(e) => {
        e.preventDefault();
        resolve(false);
      }}
    >
      <div className={styles.content}>
        <h2 className={styles.title}>{current.title}</h2>
        <p className={styles.message}>{current.message}</p>
        <div className={styles.actions}>
          <button className={styles.cancelButton} data-testid="confirm-cancel" onClick={() => resolve(false)}>
            {current.cancelText ?? 'Cancel'}
          </button>
          <button
            className={`${styles.confirmButton}${current.danger ? ` ${styles.danger}` : ''}`}
            data-testid="confirm-confirm"
            onClick={() => resolve(true)}
          >
            {current.confirmText ?? 'Confirm'}
          </button>
        </div>
      </div>
    </dialog>
  );
}
