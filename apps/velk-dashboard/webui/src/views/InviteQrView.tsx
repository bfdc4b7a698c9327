// An own identity's invite as a QR code with a "Copy as text" button, and the
// modal that shows the join invite of an open join window.
import QRCode from 'qrcode';
import { useEffect, useRef, useState } from 'react';
import { CheckIcon, CopyIcon } from '../components/icons';
import { toHex, type Identifier } from '../rpc/identifier';
import { useAppStore } from '../store/appStore';
import { joinSecondsLeft } from '../store/joinSlice';
import { useUiStore } from '../store/uiStore';
import { buildInvite, type InviteKind } from './invite';
import styles from './invite.module.css';

export const NO_TRANSPORT = 'This identity has no dialable transport yet (no relay connection?) — try again in a moment.';
/** How often a display that could not build its invite tries again. */
export const INVITE_RETRY_MS = 5000;

export function InviteQrView({ uid, kind, code, size = 240 }: { uid: Identifier; kind: InviteKind; code?: string; size?: number }) {
  const rpc = useAppStore((s) => s.rpc);
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const canvas = useRef<HTMLCanvasElement>(null);
  const buildSeq = useRef(0);
  const hex = toHex(uid);

  useEffect(() => {
    if (!rpc) return undefined;
    const seq = ++buildSeq.current;
    let retry: ReturnType<typeof setTimeout> | null = null;
    void buildInvite(rpc, uid, kind, code).catch(() => null).then((result) => {
      if (seq !== buildSeq.current) return;
      if (result === null) {
        setError(NO_TRANSPORT);
        // The identity may gain a relay connection at any moment.
        retry = setTimeout(() => setAttempt((n) => n + 1), INVITE_RETRY_MS);
        return;
      }
      setText(result);
      setError(null);
    });
    return () => {
      buildSeq.current += 1;
      if (retry) clearTimeout(retry);
    };
    // uid is compared by its hex form: a new Identifier of the same bytes is no change.
  }, [rpc, hex, kind, code, attempt]);

  useEffect(() => {
    if (!text || !canvas.current) return;
    QRCode.toCanvas(canvas.current, text, { width: size, margin: 1, errorCorrectionLevel: 'M' }).catch((e: unknown) => {
      setError(e instanceof Error ? e.message : String(e));
    });
  }, [text, size, error]);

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
  const wasShown = useRef(false);

  useEffect(() => {
    if (shown) wasShown.current = true;
    else if (wasShown.current) closeTag('join-code');
  }, [shown, active, storeCode, closeTag]);

  return (
    <div className={styles.content} data-testid="bundle-qr">
      <h2 className={styles.title}>Add a device to {name}</h2>
      <p className={styles.subtitle}>On the new device choose <b>I already use this on another device</b>, then scan this.</p>
      <InviteQrView uid={uid} kind="join" code={code} />
      {code && (
        <p className={styles.subtitle}>
          No camera? Find <b>{name}</b> there under Nearby or Directory and enter{' '}
          <b className={styles.joinCode} data-testid="bundle-join-code">{code}</b>
          {countdown && ` · closes in ${countdown}`}
        </p>
      )}
      <p className={styles.subtitle}>Both devices then show a check code. Accept here only if they match.</p>
    </div>
  );
}
