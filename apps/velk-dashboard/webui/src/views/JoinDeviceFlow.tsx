// Signing this device in as an identity that lives on another of the
// owner's devices: pick it (join code, nearby or directory), type the
// 6-digit code, compare check codes, wait for the other device to accept.
import { encode } from 'cbor2';
import { useEffect, useState } from 'react';
import {
  BackArrowIcon, CheckIcon, FingerprintIcon, GlobeIcon, InfoIcon, LinkIcon, PersonIcon, QrCodeIcon, WirelessIcon,
} from '../components/icons';
import { Identifier, toHex, unwrapIdentifiers } from '../rpc/identifier';
import { appStore, useAppStore } from '../store/appStore';
import type { NearbyEntry } from '../store/types';
import { uiStore } from '../store/uiStore';
import { DirectoryNote } from './DirectoryNote';
import { useDirectoryState, type DirectoryEntry } from './directoryState';
import { inviteTransports, parseInvite } from './invite';
import { NearbyName } from './NearbyName';
import styles from './joinDevice.module.css';
import { canScanQr, scanQrCode } from './qrScan';

export const JOIN_PASTE_ERRORS = {
  invalid: 'Not a valid Velk code.',
  contact: 'That is a contact invite — use People → Add contact from invite.',
  noTransport: 'This code carries no reachable address — re-share it from the other device once it shows a relay connection.',
};

type Pick =
  | { kind: 'nearby'; name: string; peer: NearbyEntry }
  | { kind: 'bundle'; name: string; ruid: Uint8Array; cert: Uint8Array }
  | { kind: 'directory'; name: string; entry: DirectoryEntry };

interface Props {
  onCancel?: () => void;
  success?: { label: string; onClick: () => void; testid?: string };
}

// What an empty Nearby list means, and what else there is: the other
// device's code (scanned, or pasted where this device cannot scan), and the
// directory only where one is set up.
export function nothingNearby(scanning: boolean, directorySetUp: boolean): string {
  const code = scanning ? 'scan its code above' : 'paste its code above (this device can\'t scan QR codes)';
  return 'No device heard on this network — the other device shows up here when both are on the same network. Or '
    + (directorySetUp ? `${code}, or search the directory below (works across networks).` : `${code}.`);
}

const VIA = { directory: ' via the directory', bundle: ' via the shared code', nearby: ' on the local network' };

export function JoinDeviceFlow({ onCancel, success }: Props) {
  const join = useAppStore((s) => s.joinIdentity);
  const nearby = useAppStore((s) => s.discovery.local.list);
  const directory = useDirectoryState();
  const [pick, setPick] = useState<Pick | null>(null);
  const [code, setCode] = useState('');
  const [query, setQuery] = useState('');
  const [pasteError, setPasteError] = useState<string | null>(null);

  useEffect(() => {
    if (appStore.getState().joinIdentity.status === 'idle') void appStore.getState().joinIdentity.start();
  }, []);

  const send = (target: Pick, digits: string) => {
    if (!/^\d{6}$/.test(digits)) return;
    const store = appStore.getState().joinIdentity;
    if (target.kind === 'nearby') void store.sendRequest(target.peer, digits);
    else if (target.kind === 'bundle') void store.sendRequestToCert({ name: target.name, ruid: new Identifier(target.ruid) }, target.cert, digits);
    else {
      const uid = target.entry.uid as Identifier;
      void store.sendRequestToCert({ name: target.name, ruid: Identifier.from(uid) }, encode(unwrapIdentifiers(target.entry.cert)), digits);
    }
  };

  const takeCode = (text: string) => {
    if (text.trim() === '') { setPasteError(null); return; }
    const invite = parseInvite(text);
    if (!invite) { setPasteError(JOIN_PASTE_ERRORS.invalid); return; }
    if (invite.kind !== 'join') { setPasteError(JOIN_PASTE_ERRORS.contact); return; }
    if (inviteTransports(invite).length === 0) { setPasteError(JOIN_PASTE_ERRORS.noTransport); return; }
    setPasteError(null);
    const next: Pick = { kind: 'bundle', name: invite.name, ruid: invite.uid, cert: invite.cert };
    setPick(next);
    if (invite.code) {
      setCode(invite.code);
      send(next, invite.code);
    }
  };

  const scan = async () => {
    const result = await scanQrCode();
    if ('text' in result) takeCode(result.text);
    else if ('error' in result) setPasteError(result.error);
  };

  const cancelButton = onCancel && (
    <button className={styles.backButton} onClick={onCancel}><BackArrowIcon /> Cancel</button>
  );

  if (join.status === 'idle') return null;

  if (join.status === 'requesting' || join.status === 'waiting') {
    return (
      <div className={`${styles.linkInstructions} ${styles.waitingDisplay}`}>
        <div className={styles.spinner} />
        <p className={styles.subtitle}>
          {join.status === 'requesting' ? 'Sending join request...' : `Waiting for ${join.targetIdentity?.name || 'the other device'} to accept...`}
        </p>
        {join.fingerprint && (
          <p className={styles.linkNote} data-testid="join-own-fingerprint">
            <FingerprintIcon className={styles.noteIcon} />
            <span>Check code: <b className={styles.fingerprint}>{join.fingerprint}</b><br />Accept on the other device only if it shows the same check code.</span>
          </p>
        )}
        {cancelButton}
      </div>
    );
  }

  if (join.status === 'success') {
    return (
      <div className={`${styles.linkInstructions} ${styles.successDisplay}`}>
        <CheckIcon className={styles.successIcon} />
        <h2 className={styles.title}>Device added</h2>
        {success ? (
          <>
            <p className={styles.subtitle}>You can now use this device as {join.targetIdentity?.name || 'your identity'}.</p>
            {/* Done with: a later join (after the identity is deleted here, say) starts afresh. */}
            <button className={styles.createButton} data-testid={success.testid}
              onClick={() => { void appStore.getState().joinIdentity.cancel(); success.onClick(); }}>{success.label}</button>
          </>
        ) : <p className={styles.subtitle}>Joined — granting access…</p>}
      </div>
    );
  }

  if (join.status === 'error') {
    return (
      <div className={`${styles.linkInstructions} ${styles.errorDisplay}`}>
        <p className={styles.errorText} role="alert">{join.error}</p>
        <button className={styles.createButton} data-testid="join-retry-button"
          onClick={() => { setPick(null); setCode(''); void appStore.getState().joinIdentity.start(); }}>Try Again</button>
        {cancelButton}
      </div>
    );
  }

  if (pick) {
    return (
      <div className={styles.linkInstructions}>
        <p className={styles.subtitle}>Joining <b>{pick.name}</b>{VIA[pick.kind]}. Enter the 6-digit code shown on the other device:</p>
        <div className={styles.inputGroup}>
          <input className={styles.aliasInput} inputMode="numeric" autoComplete="one-time-code" maxLength={6} placeholder="123456" autoFocus
            data-testid="join-code-input" aria-label="Join code" value={code}
            onChange={(e) => setCode(e.target.value.replace(/\D/g, '').slice(0, 6))}
            onKeyDown={(e) => { if (e.key === 'Enter') send(pick, code); }} />
          <button className={styles.inlineButton} data-testid="join-send" disabled={!/^\d{6}$/.test(code)} onClick={() => send(pick, code)}>Join</button>
        </div>
        <button className={styles.backButton} onClick={() => setPick(null)}><BackArrowIcon /> Pick another identity</button>
      </div>
    );
  }

  const scanning = canScanQr();
  const search = () => void directory.search(query);
  return (
    <div className={styles.linkInstructions}>
      <p className={styles.subtitle}>On a device you already use, go to <b>People → Add device</b>. It shows a QR code and a 6-digit code.</p>
      <section className={styles.nearbyList}>
        <h3><QrCodeIcon /> Scan or paste</h3>
        {scanning && <button className={styles.createButton} data-testid="join-scan-qr" onClick={() => void scan()}><QrCodeIcon /> Scan QR code</button>}
        <p className={styles.waitingHint}>{scanning ? 'Scan the QR code, or paste' : 'Paste'} the text behind <i>Copy as text</i> from the other device.</p>
        <input className={styles.aliasInput} placeholder="VELK1:…" data-testid="join-bundle-paste" aria-label="Join code text" onChange={(e) => takeCode(e.target.value)} />
        {pasteError && <p className={styles.errorText} role="alert">{pasteError}</p>}
      </section>
      <section className={styles.nearbyList}>
        <h3><WirelessIcon /> Nearby</h3>
        {nearby.length === 0 ? (
          <p className={styles.linkNote}><InfoIcon className={styles.noteIcon} />{nothingNearby(scanning, directory.setUp !== false)}</p>
        ) : nearby.map((peer, i) => (
          <button key={i} className={styles.nearbyIdentityButton} data-testid="join-nearby-identity" onClick={() => setPick({ kind: 'nearby', name: peer.name, peer })}>
            <PersonIcon className={styles.nearbyIdentityIcon} /><NearbyName peer={peer} />
          </button>
        ))}
      </section>
      <section className={styles.nearbyList}>
        <h3><GlobeIcon /> Directory</h3>
        <div className={styles.inputGroup}>
          <input className={styles.aliasInput} placeholder="Search your identity by name" data-testid="join-directory-query" aria-label="Search the directory"
            disabled={directory.setUp === false}
            value={query} onChange={(e) => setQuery(e.target.value)} onKeyDown={(e) => { if (e.key === 'Enter' && query.trim() !== '') search(); }} />
          <button className={styles.inlineButton} data-testid="join-directory-search" disabled={directory.searchLoading || query.trim() === '' || directory.setUp === false} onClick={search}>
            {directory.searchLoading ? '…' : 'Search'}
          </button>
        </div>
        {directory.entries.map((entry, i) => (
          <button key={entry.uid ? toHex(entry.uid) : (entry._id ?? i)} className={styles.nearbyIdentityButton} data-testid="join-directory-identity"
            onClick={() => setPick({ kind: 'directory', name: entry.name ?? '', entry })}>
            <PersonIcon className={styles.nearbyIdentityIcon} />{entry.name}
          </button>
        ))}
        <DirectoryNote directory={directory} unreachable="Directory service not reachable from this device." />
        {!directory.searchLoading && query.trim() !== '' && directory.entries.length === 0 && directory.connected !== false && !directory.error && (
          <p className={styles.waitingHint}>No matches yet — press Search (results show identities published to the directory).</p>
        )}
        {directory.error && <p className={styles.errorText}>{directory.error}</p>}
      </section>
      {cancelButton}
    </div>
  );
}

export function JoinDeviceModal() {
  const close = () => uiStore.getState().modal.pop();
  return (
    <div className={`${styles.content} ${styles.modalFrame}`} data-testid="join-device-modal">
      <div className={styles.linkHeader}>
        <LinkIcon className={styles.linkIcon} />
        <h2 className={styles.title}>Sign in with your other device</h2>
      </div>
      <JoinDeviceFlow
        onCancel={() => { void appStore.getState().joinIdentity.cancel(); close(); }}
        success={{ label: 'Done', onClick: close }}
      />
    </div>
  );
}
