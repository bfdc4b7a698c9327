// The toast list in a corner of the window, with a details dialog for toasts
// that carry details. Durations belong to the UI store.
import { useEffect, useRef, useState } from 'react';
import { useUiStore, type Toast } from '../store/uiStore';
import { CheckCircleIcon, CloseIcon, ErrorIcon, InfoIcon } from './icons';
import { JsonTree } from './JsonTree';
import styles from './ToastHost.module.css';

const ICONS = { error: ErrorIcon, success: CheckCircleIcon, info: InfoIcon };
const TITLES = { error: 'Error Details', success: 'Success Details', info: 'Details' };

type PopoverElement = HTMLDivElement & { showPopover?: () => void; hidePopover?: () => void };

export function ToastDetailsDialog({ toast, onClose }: { toast: Toast; onClose: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    if (ref.current && !ref.current.open) ref.current.showModal();
  }, []);
  const close = () => {
    ref.current?.close();
    onClose();
  };
  return (
    <dialog ref={ref} className={styles.detailsDialog} onCancel={(e) => { e.preventDefault(); close(); }}>
      <div className={styles.detailsHeader}>
        <h3 className={styles.detailsTitle}>{TITLES[toast.type] ?? 'Details'}</h3>
        <button className={styles.detailsClose} aria-label="Close" onClick={close}><CloseIcon /></button>
      </div>
      <div className={styles.detailsMessage}>{toast.message}</div>
      <div className={styles.detailsContent}><JsonTree data={toast.details} maxDepth={6} /></div>
      <div className={styles.detailsFooter}>
        <button className={styles.detailsButton} onClick={close}>Close</button>
      </div>
    </dialog>
  );
}

export function ToastHost() {
  const items = useUiStore((s) => s.toast.items);
  const dismiss = useUiStore((s) => s.toast.dismiss);
  const [detailed, setDetailed] = useState<Toast | null>(null);
  const ref = useRef<PopoverElement>(null);

  useEffect(() => {
    const el = ref.current;
    if (!el || typeof el.showPopover !== 'function') return;
    try {
      if (items.length > 0) el.showPopover();
      else el.hidePopover?.();
    } catch {
      // already in the wanted state
    }
  }, [items.length]);

  return (
    <>
      <div ref={ref} className={styles.container} data-testid="toast-container" {...{ popover: 'manual' }}>
        {items.map((t) => {
          const Icon = ICONS[t.type] ?? InfoIcon;
          return (
            <div key={t.id} className={`${styles.toast} ${styles[t.type]}`} data-testid={`toast-${t.type}`} role="status">
              <Icon className={styles.icon} />
              <span className={styles.message}>{t.message}</span>
              {t.details !== undefined && (
                <button className={styles.detailsBtn} data-testid="toast-details" onClick={() => setDetailed({ ...t })}>
                  Details
                </button>
              )}
              <button className={styles.dismiss} data-testid="toast-dismiss" aria-label="Dismiss" onClick={() => dismiss(t.id)}>
                <CloseIcon />
              </button>
            </div>
          );
        })}
      </div>
      {detailed && <ToastDetailsDialog toast={detailed} onClose={() => setDetailed(null)} />}
    </>
  );
}
