// This identity's check code on this device, one click away on the invite
// screen: the owner reads it to the person they send a contact request to,
// whose prompt shows the same code, as a joining device's code is compared.
import { useState } from 'react';
import { FingerprintIcon } from '../components/icons';
import { bytesEqual, toHex, type Identifier } from '../rpc/identifier';
import { appStore, useAppStore } from '../store/appStore';
import { deviceSignerId } from './deviceSigner';
import styles from './joinDevice.module.css';
import invite from './invite.module.css';

export function OwnCheckCode({ uid }: { uid: Identifier }) {
  const own = useAppStore((s) => s.contacts.find((c) => c.privkey && bytesEqual(c.uid, uid)));
  const [code, setCode] = useState<string | null>(null);

  // A request carries the key of the device that sends it: this device's
  // signer, else (the core not saying) the identity's first.
  const reveal = async () => {
    const rpc = appStore.getState().rpc;
    const mine = rpc ? await deviceSignerId(rpc, uid) : null;
    const signers = own?.signers ?? [];
    const signer = signers.find((s) => mine !== null && toHex(s.signerId) === mine) ?? signers[0];
    setCode(signer?.fingerprint ?? '(unknown)');
  };

  if (code === null) {
    return <button className={invite.copyButton} data-testid="own-check-code-show" onClick={() => void reveal()}><FingerprintIcon /> Show my check code</button>;
  }
  return (
    <p className={styles.linkNote} data-testid="own-check-code">
      <FingerprintIcon className={styles.noteIcon} />
      <span>Check code: <b className={styles.fingerprint}>{code}</b><br />They see it with your request: they should accept only if it matches.</span>
    </p>
  );
}
