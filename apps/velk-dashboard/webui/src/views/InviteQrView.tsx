// An own identity's invite as a QR code with a "Copy as text" button, and the
// modal that shows the join invite of an open join window. Without an
// address there is no code: the views say what is missing and what works
// instead.
import QRCode from 'qrcode';
import { useEffect, useRef, useState } from 'react';
import { CheckIcon, CopyIcon } from '../components/icons';
import { toHex, type Identifier } from '../rpc/identifier';
import { useAppStore } from '../store/appStore';
import { joinSecondsLeft } from '../store/joinSlice';
import { useUiStore } from '../store/uiStore';
import { SetUpServersLink } from '../components/OutsideEndpoints';
import { buildInvite, type InviteKind } from './invite';
import styles from './invite.module.css';
import { readRelaySetup, type RelaySetup } from './serverSetup';

/** How often a display without an invite (no address yet, or a failed export) tries again. */
export const INVITE_RETRY_MS = 5000;
export const INVITE_FAILED = 'Could not read this identity to make its code — trying again in a moment.';

export interface InviteState {
  text: string | null;
  // None of the identity's hosts has an address: there is no code to show.
  noAddress: boolean;
  // What the core's relays say of why, once read.
  relay: RelaySetup | null;
  error: string | null;
}

/** An own identity's invite, built at mount and whenever its inputs change; rebuilt every few seconds while there is none. */
export function useInvite(uid: Identifier, kind: InviteKind, code?: string): InviteState {
  const rpc = useAppStore((s) => s.rpc);
  const [state, setState] = useState<InviteState>({ text: null, noAddress: false, relay: null, error: null });
  const [attempt, setAttempt] = useState(0);
  const buildSeq = useRef(0);
  const hex = toHex(uid);

  useEffect(() => {
    if (!rpc) return undefined;
    const seq = ++buildSeq.current;
    let retry: ReturnType<typeof setTimeout> | null = null;
    const again = () => { retry = setTimeout(() => setAttempt((n) => n + 1), INVITE_RETRY_MS); };
    void (async () => {
      const built = await buildInvite(rpc, uid, kind, code).catch(() => null);
      const relay = built && 'noAddress' in built ? await readRelaySetup(rpc) : null;
      if (seq !== buildSeq.current) return;
      if (built && 'text' in built) {
        setState({ text: built.text, noAddress: false, relay: null, error: null });
        return;
      }
      // The identity may gain an address (a relay answering) at any moment.
      setState((s) => (built ? { ...s, noAddress: true, relay, error: null } : { ...s, error: INVITE_FAILED }));
      again();
    })();
    return () => {
      buildSeq.current += 1;
      if (retry) clearTimeout(retry);
    };
    // uid is compared by its hex form: a new Identifier of the same bytes is no change.
  }, [rpc, hex, kind, code, attempt]);

  return state;
}

/** The invite as a QR code with a "Copy as text" button; nothing without an address (the caller says why). */
export function InviteQrView({ invite, size = 240 }: { invite: InviteState; size?: number }) {
  const { text } = invite;
  const [drawError, setDrawError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const canvas = useRef<HTMLCanvasElement>(null);
  const error = invite.error ?? drawError;

  useEffect(() => {
    if (!text || !canvas.current) return;
    QRCode.toCanvas(canvas.current, text, { width: size, margin: 1, errorCorrectionLevel: 'M' }).catch((e: unknown) => {
      setDrawError(e instanceof Error ? e.message : String(e));
    });
  }, [text, size, error, invite.noAddress]);

  useEffect(() => {
    if (!copied) return undefined;
    const t = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(t);
  }, [copied]);

  const copy = async () => {
    if (!text) return;
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      // the label stays as it was
    }
  };

  if (error) return <p className={styles.error} data-testid="invite-error">{error}</p>;
  if (invite.noAddress) return null;
  return (
    <>
      <div className={styles.qrWrap}><canvas ref={canvas} data-testid="invite-qr" data-invite={text ?? undefined} /></div>
      {text && (
        <button className={styles.copyButton} data-testid="bundle-copy" onClick={() => void copy()}>
          {copied ? <CheckIcon /> : <CopyIcon />} {copied ? 'Copied' : 'Copy as text'}
        </button>
      )}
    </>
  );
}

/** Why this device has no address to give, in one sentence. */
export function missingAddressWords(relay: RelaySetup | null): string {
  const lead = 'this device has no address another device could reach. It lists no network address of its own';
  if (relay?.kind === 'connected') return `${lead}, and its relay connection has only just come up: the code follows in a moment.`;
  if (relay?.kind === 'unanswered') return `${lead}, and its relay (${relay.hosts.join(', ')}) does not answer.`;
  return `${lead}, and no relay is set up.`;
}

/** Time left in the open join window as m:ss, or null without one or without its end. */
export function useJoinWindowCountdown(): string | null {
  const active = useAppStore((s) => s.joinMode.activeIdentity);
  const expires = useAppStore((s) => s.joinMode.expires);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return undefined;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [active]);
  const left = active ? joinSecondsLeft(expires, now) : null;
  return left === null ? null : formatCountdown(left);
}

export function formatCountdown(remaining: number): string {
  return `${Math.floor(remaining / 60)}:${String(remaining % 60).padStart(2, '0')}`;
}

export function JoinCodeModal({ uid, name }: { uid: Identifier; name: string }) {
  const hex = toHex(uid);
  const active = useAppStore((s) => s.joinMode.activeIdentity);
  const storeCode = useAppStore((s) => s.joinMode.code);
  const closeTag = useUiStore((s) => s.modal.closeTag);
  const countdown = useJoinWindowCountdown();
  // The store's code belongs to whichever identity's window is open: only
  // that identity's invite may carry it.
  const shown = active === hex && Boolean(storeCode);
  const code = shown ? storeCode! : undefined;
  const invite = useInvite(uid, 'join', code);
  const wasShown = useRef(false);

  useEffect(() => {
    if (shown) wasShown.current = true;
    else if (wasShown.current) closeTag('join-code');
  }, [shown, active, storeCode, closeTag]);

  const codeWords = code && (
    <>
      <b className={styles.joinCode} data-testid="bundle-join-code">{code}</b>
      {countdown && ` · closes in ${countdown}`}
    </>
  );
  return (
    <div className={styles.content} data-testid="bundle-qr">
      <h2 className={styles.title}>Add a device to {name}</h2>
      {invite.noAddress ? (
        <>
          <p className={styles.notice} data-testid="invite-no-address">No QR code to scan: {missingAddressWords(invite.relay)}</p>
          <p className={styles.subtitle}>
            Devices on one network find each other without one: on the new device choose <b>I already use this on another device</b>,
            pick <b>{name}</b> under Nearby{code ? <> and enter {codeWords}</> : ', then enter the code shown here'}.
          </p>
          <p className={styles.subtitle}>Across networks this device needs a relay: <SetUpServersLink>how to set one up</SetUpServersLink>.</p>
        </>
      ) : (
        <>
          {invite.text && <p className={styles.subtitle}>On the new device choose <b>I already use this on another device</b>, then scan this.</p>}
          <InviteQrView invite={invite} />
          {code && (
            <p className={styles.subtitle}>
              No camera? Find <b>{name}</b> there under Nearby or Directory and enter{' '}{codeWords}
            </p>
          )}
        </>
      )}
      <p className={styles.subtitle}>Both devices then show a check code. Accept here only if they match.</p>
    </div>
  );
}
