// The identity editor's signers, one row per device: its name, its check
// code as the join showed it, "This device" on this device's own, and the
// removal control where removing is allowed.
import { BinIcon, BrowserIcon, ChevronDownIcon, ChevronUpIcon, DevicesIcon, LaptopIcon, PhoneIcon, ServerIcon, StorageIcon } from '../components/icons';
import { toHex } from '../rpc/identifier';
import type { DocumentHost, DocumentSigner } from '../store/types';
import { checkCodeOf } from './checkCode';
import styles from './editor.module.css';

export function deviceKindIcon(deviceClass?: string) {
  switch (deviceClass ?? 'desktop') {
    case 'phone': return PhoneIcon;
    case 'laptop': case 'desktop': return LaptopIcon;
    case 'server': return ServerIcon;
    case 'nas': return StorageIcon;
    case 'browser': return BrowserIcon;
    default: return DevicesIcon;
  }
}

const hexOf = (v: unknown) => (v ? toHex(v as string).toLowerCase() : '');

/**
 * A device's name: its signer's, else that of the host entry the device
 * wrote for itself (the identity's first device's signer has none).
 */
export function deviceName(signer: DocumentSigner, hosts: DocumentHost[]): string {
  if (signer.name) return signer.name;
  const id = hexOf(signer.signerId);
  return hosts.find((h) => h.name && hexOf(h.signerId) === id)?.name ?? '';
}

interface Props {
  signers: DocumentSigner[];
  hosts: DocumentHost[];
  open: boolean;
  onToggle(): void;
  thisSigner: string | null | undefined;
  removable(id: string): boolean;
  removing: string | null;
  onRemove(id: string, name: string): void;
}

export function EditorSigners({ signers, hosts, open, onToggle, thisSigner, removable, removing, onRemove }: Props) {
  return (
    <div className={styles.section}>
      <button className={styles.collapsibleHeader} aria-expanded={open} onClick={onToggle}>
        <span className={styles.label}>Signers ({signers.length})</span>{open ? <ChevronUpIcon /> : <ChevronDownIcon />}
      </button>
      {open && signers.map((s) => {
        const Icon = deviceKindIcon(s.deviceClass);
        const id = hexOf(s.signerId);
        const name = deviceName(s, hosts);
        return (
          <div className={styles.signerItem} key={id} data-testid="editor-signer">
            <Icon className={styles.signerIcon} />
            <div className={styles.signerInfo}>
              <span className={styles.signerName}>
                {name || <span className={styles.unnamed}>Unnamed</span>}
                {id === thisSigner && <span className={styles.currentBadge}>This device</span>}
              </span>
              <span className={styles.signerMeta}>
                Check code <span className={styles.signerId} data-testid="signer-check-code">{checkCodeOf(id)}</span>
              </span>
            </div>
            {removable(id) && (
              <div className={styles.signerActions}>
                <button className={styles.removeButton} title="Remove signer" aria-label="Remove signer" disabled={removing === id}
                  onClick={() => onRemove(id, name)}>{removing === id ? '...' : <BinIcon />}</button>
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}
