// Adding a contact to one identity: by their invite code, from the local
// network, from the directory, or by showing this identity's own code.
import { encode } from 'cbor2';
import { useEffect, useState } from 'react';
import { GlobeIcon, PersonAddIcon, QrCodeIcon, WirelessIcon } from '../components/icons';
import { SetUpServersLink } from '../components/OutsideEndpoints';
import { bytesEqual, toHex, type Identifier } from '../rpc/identifier';
import { useAppStore, appStore } from '../store/appStore';
import { failFrom, fail, ok, type Outcome } from '../store/outcome';
import type { NearbyEntry } from '../store/types';
import { uiStore } from '../store/uiStore';
import { DirectoryNote } from './DirectoryNote';
import { DIRECTORY_UNREACHABLE, useDirectoryState, type DirectoryEntry } from './directoryState';
import { inviteTransports, parseInvite } from './invite';
import { InviteQrView, missingAddressWords, useInvite } from './InviteQrView';
import { NearbyName } from './NearbyName';
import { OwnCheckCode } from './OwnCheckCode';
import styles from './invite.module.css';
import { completeContactFocus } from '../window/windowFunctions';
import { canScanQr, scanQrCode } from './qrScan';

export const INVITE_ERRORS = {
  invalid: 'Not a valid Velk code.',
  join: 'That code is for signing in a new device — use “Sign in with another device” instead.',
  noTransport: 'This invite carries no reachable address — ask them to share a new one once their device shows a relay connection.',
  own: (ownName: string) => `That is your own code (${ownName}) — send it to the person you want to add, and paste their code here.`,
};

/** Said where someone is offered again while a request to them waits for their answer. */
const ON_ITS_WAY = 'Request on its way';
function onItsWayWords(personName: string): string {
  return `Your request to ${personName} is on its way: they see it on their device, and appear in your contacts once they accept.`;
}

interface Props {
  uid: Identifier;
  name: string;
  published?: boolean;
  onPublish?: () => Promise<unknown>;
}

export function AddContactModal({ uid, name, published, onPublish }: Props) {
  const hex = toHex(uid);
  const contacts = useAppStore((s) => s.contacts);
  const requests = useAppStore((s) => s.contactRequest.list);
  const sentRequests = useAppStore((s) => s.sentRequest.list);
  const nearby = useAppStore((s) => s.discovery.local.list);
  const focus = useAppStore((s) => s.adminRequest.focus);
  const directory = useDirectoryState();
  const invite = useInvite(uid, 'contact');
  const [query, setQuery] = useState('');
  const [inviteError, setInviteError] = useState<string | null>(null);
  const [sent, setSent] = useState<Set<string>>(new Set());
  const [sending, setSending] = useState<string | null>(null);
  const [publishing, setPublishing] = useState(false);
  const [waiting, setWaiting] = useState<{ key: string; name: string } | null>(null);
  // A pasted code of someone a request already went to: sent again only when asked.
  const [resend, setResend] = useState<{ name: string; cert: Uint8Array; key: string } | null>(null);

  const own = contacts.find((c) => c.privkey && toHex(c.uid) === hex) ?? null;
  const contactFocus = focus?.kind === 'contact' && focus.uid === hex;
  const ownUids = contacts.filter((c) => c.privkey).map((c) => c.uid);
  const candidates = nearby.filter((p) =>
    !ownUids.some((u) => bytesEqual(u, p.ruid))
    && !(own?.contacts ?? []).some((c) => bytesEqual(c, p.ruid))
    && !requests.some((r) => bytesEqual(r.ruid, p.ruid)));
  const accepted = waiting !== null && (own?.contacts ?? []).some((c) => toHex(c) === waiting.key);
  // Keys of people this identity's requests wait for, sent before or since the modal opened.
  const onItsWay = new Set(sentRequests.filter((r) => toHex(r.luid) === hex).map((r) => toHex(r.ruid)));

  useEffect(() => {
    void appStore.getState().discovery.local.refresh();
    void appStore.getState().sentRequest.refresh();
  }, []);

  const finishFocus = () => completeContactFocus(
    (u) => appStore.getState().adminRequest.contactDone(u), hex, () => uiStore.getState().modal.closeTag('add-contact'));
  useEffect(() => {
    if (accepted) void finishFocus();
  }, [accepted]);

  const markSent = (key: string, personName: string) => {
    setSent((s) => new Set(s).add(key));
    if (contactFocus) setWaiting({ key, name: personName });
    // Asked again: an earlier refusal is no longer the last word.
    const sentStore = appStore.getState().sentRequest;
    sentStore.forget(hex, key);
    void sentStore.refresh();
  };

  const sendByCert = async (personName: string, cert: Uint8Array, key: string): Promise<Outcome> => {
    const rpc = appStore.getState().rpc;
    if (!rpc) return fail('We\'re not connected yet.');
    setSending(key);
    const [err] = await rpc.velk('identity.contact.request.send', [uid, cert, encode({ type: 'contact' })]);
    setSending(null);
    if (err) {
      const failure = failFrom(err, 'Could not send the request.');
      uiStore.getState().toast.error(failure.error, err);
      return failure;
    }
    markSent(key, personName);
    if (!contactFocus) uiStore.getState().toast.success(`Contact request sent to ${personName}`);
    return ok();
  };

  const sendInvite = async (personName: string, cert: Uint8Array, key: string) => {
    setResend(null);
    const outcome = await sendByCert(personName, cert, key);
    if (outcome.ok && !contactFocus) uiStore.getState().modal.pop();
  };

  const takeInvite = async (text: string) => {
    setResend(null);
    if (text.trim() === '') { setInviteError(null); return; }
    const invite = parseInvite(text);
    if (!invite) { setInviteError(INVITE_ERRORS.invalid); return; }
    if (invite.kind === 'join') { setInviteError(INVITE_ERRORS.join); return; }
    const ownCode = contacts.find((c) => c.privkey && bytesEqual(c.uid, invite.uid));
    if (ownCode) { setInviteError(INVITE_ERRORS.own(ownCode.name || name)); return; }
    if (inviteTransports(invite).length === 0) { setInviteError(INVITE_ERRORS.noTransport); return; }
    setInviteError(null);
    const key = toHex(invite.uid);
    if (onItsWay.has(key)) { setResend({ name: invite.name, cert: invite.cert, key }); return; }
    await sendInvite(invite.name, invite.cert, key);
  };

  const scan = async () => {
    const result = await scanQrCode();
    if ('text' in result) await takeInvite(result.text);
    else if ('error' in result) setInviteError(result.error);
  };

  // Marked sent only when the request went out; a refusal is shown instead.
  const sendNearby = async (peer: NearbyEntry) => {
    const key = toHex(peer.ruid);
    setSending(key);
    try {
      const outcome = await appStore.getState().discovery.local.contactRequest(uid, peer);
      if (outcome.ok) markSent(key, peer.name);
      else uiStore.getState().toast.error(`Could not send the request: ${outcome.error}`, outcome.details ?? outcome.error);
    } finally {
      setSending(null);
    }
  };

  const sendDirectory = async (entry: DirectoryEntry, key: string) => {
    setSending(key);
    const outcome = await directory.sendContactRequest(uid, entry);
    setSending(null);
    if (outcome.ok) markSent(key, entry.name ?? '');
  };

  const sendControl = (key: string, send: () => void) => sent.has(key) || onItsWay.has(key)
    ? <span className={styles.sent}>{sent.has(key) ? 'Request sent ✓' : ON_ITS_WAY}</span>
    : <button className={styles.smallButton} disabled={sending === key} onClick={send}>{sending === key ? 'Sending…' : 'Send request'}</button>;

  if (waiting) {
    return (
      <div className={`${styles.content} ${styles.wide}`} data-testid="add-contact-waiting">
        <h2 className={styles.title}>{accepted ? `${waiting.name} is now your contact ✓` : `Waiting for ${waiting.name} to accept…`}</h2>
        {!accepted && (
          <>
            <p className={styles.subtitle}>They see your request on their device. You can wait here, or go back now — it stays open and they appear in your contacts once they accept.</p>
            <div className={styles.row}>
              <button className={styles.smallButton} data-testid="add-contact-continue" onClick={() => void finishFocus()}>Continue</button>
              <button className={styles.copyButton} data-testid="add-contact-another" onClick={() => setWaiting(null)}>Add someone else</button>
            </div>
          </>
        )}
      </div>
    );
  }

  const search = () => void directory.search(query, uid);
  return (
    <div className={`${styles.content} ${styles.wide}`} data-testid="add-contact">
      <h2 className={styles.title}>Add a contact to {name}</h2>
      <div className={`${styles.block} ${styles.blockFirst}`}>
        <h3 className={styles.blockTitle}><QrCodeIcon /> Their code</h3>
        <div className={styles.row}>
          {canScanQr() && <button className={styles.copyButton} data-testid="add-contact-scan" onClick={() => void scan()}><QrCodeIcon /> Scan</button>}
          <input className={styles.pasteInput} placeholder="Paste VELK1:… invite" data-testid="add-contact-paste" aria-label="Their invite code"
            onChange={(e) => void takeInvite(e.target.value)} />
        </div>
        {inviteError && <div className={styles.error} role="alert">{inviteError}</div>}
        {resend && (
          <div className={styles.row} data-testid="add-contact-on-its-way">
            <p className={styles.subtitle} style={{ flex: 1 }}>{onItsWayWords(resend.name)}</p>
            <button className={styles.smallButton} disabled={sending === resend.key}
              onClick={() => void sendInvite(resend.name, resend.cert, resend.key)}>Send again</button>
          </div>
        )}
      </div>
      <div className={styles.block}>
        <h3 className={styles.blockTitle}><WirelessIcon /> Nearby</h3>
        {candidates.length === 0
          ? <p className={styles.subtitle}>Nobody else on this network right now.</p>
          : candidates.map((p) => (
            <div className={styles.person} key={toHex(p.rhid)} data-testid="add-contact-nearby">
              <NearbyName peer={p} className={styles.personName} />
              {sendControl(toHex(p.ruid), () => void sendNearby(p))}
            </div>
          ))}
      </div>
      <div className={styles.block}>
        <h3 className={styles.blockTitle}><GlobeIcon /> Directory</h3>
        <div className={styles.row}>
          <input className={styles.pasteInput} placeholder="Search by name" data-testid="add-contact-query" aria-label="Search the directory" value={query}
            disabled={directory.setUp === false}
            onChange={(e) => setQuery(e.target.value)} onKeyDown={(e) => { if (e.key === 'Enter') search(); }} />
          <button className={styles.smallButton} disabled={directory.searchLoading || query.trim() === '' || directory.setUp === false} onClick={search}>
            {directory.searchLoading ? '…' : 'Search'}
          </button>
        </div>
        {directory.entries.map((entry, i) => {
          const key = entry.uid ? toHex(entry.uid) : (entry.name ?? String(i));
          return (
            <div className={styles.person} key={key} data-testid="add-contact-directory-entry">
              <span className={styles.personName}>{entry.name}</span>
              {sendControl(key, () => void sendDirectory(entry, key))}
            </div>
          );
        })}
        {!directory.searchLoading && query.trim() !== '' && directory.entries.length === 0 && !directory.error && <p className={styles.subtitle}>No matches.</p>}
        <DirectoryNote directory={directory} unreachable={DIRECTORY_UNREACHABLE} />
        {directory.error && <p className={styles.error}>{directory.error}</p>}
        {published === false && onPublish && directory.setUp !== false && (
          <div className={styles.row}>
            <p className={styles.subtitle} style={{ flex: 1 }}>{name} isn't in the directory — others can't search for you.</p>
            <button className={styles.smallButton} data-testid="add-contact-publish" disabled={publishing}
              onClick={() => { setPublishing(true); void onPublish().finally(() => setPublishing(false)); }}>Publish</button>
          </div>
        )}
      </div>
      <div className={styles.block}>
        <h3 className={styles.blockTitle}><PersonAddIcon /> Your code</h3>
        {/* First in the block: the one a requester comes back for, to read out. */}
        <OwnCheckCode uid={uid} />
        {invite.noAddress ? (
          <>
            <p className={styles.notice} data-testid="invite-no-address">No code to share yet: {missingAddressWords(invite.relay)}</p>
            <p className={styles.subtitle}>
              People on one network find {name} under Nearby without a code. Across networks this device needs a
              relay: <SetUpServersLink>how to set one up</SetUpServersLink>.
            </p>
          </>
        ) : (
          <>
            {invite.text && <p className={styles.subtitle}>Have them scan this with Velk, or copy and send it to them.</p>}
            <div className={styles.centered}><InviteQrView invite={invite} size={180} /></div>
          </>
        )}
      </div>
    </div>
  );
}
