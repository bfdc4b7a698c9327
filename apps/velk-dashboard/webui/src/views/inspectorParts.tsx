// Display pieces of the document inspector: collapsible sections, identity
// labels, the sharing policy and the signature list, and value helpers.
import { useEffect, useState, type ReactNode } from 'react';
import { CopyButton } from '../components/CopyButton';
import { ChevronDownIcon, ChevronUpIcon, GlobeIcon, GroupIcon, LinkIcon, PadlockIcon, PersonIcon } from '../components/icons';
import { Identifier, toHex } from '../rpc/identifier';
import { useAppStore } from '../store/appStore';
import type { BackendLink } from '../store/types';
import styles from './inspector.module.css';

type Json = Record<string, unknown>;
const isMap = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v) && !(v instanceof Uint8Array) && !(v instanceof Identifier);
const hexOf = (v: unknown): string | null =>
  typeof v === 'string' ? v : v instanceof Identifier || v instanceof Uint8Array ? toHex(v) : null;
export const short = (hex: string, n = 8) => `${hex.slice(0, n)}...${hex.slice(-n)}`;

export function normalizeEdit(entry: unknown): unknown {
  if (!isMap(entry)) return entry;
  const out: Json = { ...entry };
  for (const k of ['hash', 'uid', 'root', 'prev']) if (out[k] != null) out[k] = hexOf(out[k]) ?? out[k];
  return out;
}

export function normalizeInspection(result: unknown): Json | null {
  if (!isMap(result)) return null;
  const out: Json = { ...result };
  if (out.hash != null) out.hash = hexOf(out.hash) ?? out.hash;
  if (out.owner != null) out.owner = hexOf(out.owner) ?? out.owner;
  if (isMap(out.versions) && Array.isArray(out.versions.edits)) out.versions = { ...out.versions, edits: out.versions.edits.map(normalizeEdit) };
  return out;
}

export const formatTime = (ms: unknown) => (typeof ms === 'number' ? new Date(ms).toLocaleString() : '');

export function withoutType(map: unknown): unknown {
  if (!isMap(map)) return map ?? null;
  const { _type: _dropped, ...rest } = map;
  return rest;
}

const SYSTEM_KEYS = ['uid', 'prev', 'root', 'time', '_type', 'share', 'write', 'hash', 'depth'];
const OPERATORS = ['$set', '$unset', '$push', '$pull', '$addToSet', '$inc', '$delete'];

export function editBody(entry: Json): Json {
  return Object.fromEntries(Object.entries(entry).filter(([k]) => !SYSTEM_KEYS.includes(k)));
}

export function summarizeUpdate(entry: Json): Json {
  const ops = Object.entries(entry).filter(([k]) => OPERATORS.includes(k));
  return ops.length > 0 ? Object.fromEntries(ops) : editBody(entry);
}

export function CollapsibleSection({ title, defaultOpen = false, badge, children }: {
  title: string; defaultOpen?: boolean; badge?: ReactNode; children: ReactNode;
}) {
  const [open, setOpen] = useState(defaultOpen);
  return (
    <div className={styles.section}>
      <button className={styles.sectionHeader} aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className={styles.sectionTitle}>{title}{badge !== undefined && <span className={styles.badge}>{badge}</span>}</span>
        {open ? <ChevronUpIcon /> : <ChevronDownIcon />}
      </button>
      {open && <div className={styles.sectionContent}>{children}</div>}
    </div>
  );
}

export function IdentityLabel({ uid }: { uid: string }) {
  const rpc = useAppStore((s) => s.rpc);
  const contacts = useAppStore((s) => s.contacts);
  const [name, setName] = useState<string | null>(null);
  useEffect(() => {
    if (!uid) return;
    const known = contacts.find((c) => toHex(c.uid) === uid);
    if (known?.name) { setName(known.name); return; }
    if (!rpc) return;
    let gone = false;
    rpc.velk('identity.get', [Identifier.fromHex(uid)]).then(([err, data]) => {
      const n = (data as { name?: unknown } | undefined)?.name;
      if (!gone && !err && typeof n === 'string' && n) setName(n);
    }).catch(() => undefined);
    return () => { gone = true; };
  }, [rpc, uid, contacts]);
  if (name) return <span className={styles.signerName} title={uid}>{name}</span>;
  return <span className={styles.hashValue}>{short(uid)}<CopyButton text={uid} /></span>;
}

export function SharingView({ share, rpc }: { share: unknown; rpc: BackendLink | null }) {
  const [resolved, setResolved] = useState<Json | null>(null);
  const [resolving, setResolving] = useState(false);
  const [resolvedType, setResolvedType] = useState<string | null>(null);
  const ref = isMap(share) ? hexOf(share.ref) : null;

  useEffect(() => {
    if (!isMap(share)) { setResolved(null); return; }
    if (share.ref === undefined) { setResolved(share); return; }
    let gone = false;
    setResolving(true);
    void (async () => {
      try {
        if (ref && rpc) {
          const [err, data] = await rpc.request('debug.document.inspect', [Identifier.fromHex(ref)]);
          if (gone) return;
          if (!err && isMap(data) && isMap(data.share)) {
            setResolved({ ...data.share, resolvedFrom: ref });
            setResolvedType(typeof data.type === 'string' ? data.type : null);
          } else setResolved({ ref });
        }
      } catch (e) {
        console.error('Failed to resolve share ref:', e);
        if (!gone) setResolved(share);
      } finally {
        if (!gone) setResolving(false);
      }
    })();
    return () => { gone = true; };
  }, [share, rpc, ref]);

  if (resolving) return <div className={styles.loading}>Resolving sharing policy...</div>;
  if (!isMap(share) && !resolved) {
    return <div className={styles.shareDisplay}><span className={styles.shareType}><PadlockIcon /> Private</span><span className={styles.shareDesc}>This document has no sharing policy.</span></div>;
  }
  const policy = (resolved ?? share) as Json;
  const users = isMap(policy.users) ? Object.entries(policy.users) : [];
  const groups = isMap(policy.groups) ? Object.entries(policy.groups) : [];
  const license = (v: unknown) => <span className={styles.licenseBadge}>{String((v as { license?: unknown } | null)?.license ?? '')}</span>;
  const given = share as Json;
  return (
    <div className={styles.shareDisplay} data-testid="sharing-view">
      {policy.self === true && <span className={styles.shareType}><PersonIcon /> Self (owner devices)</span>}
      {typeof policy.resolvedFrom === 'string' && (
        <span className={styles.shareRef}><LinkIcon /> Inherited from {resolvedType ?? 'document'}: <span className={styles.refHash}>{short(policy.resolvedFrom)}</span></span>
      )}
      {policy.public !== undefined && <span className={styles.shareType}><GlobeIcon /> Public {license(policy.public)}</span>}
      {users.length > 0 && (
        <div className={styles.shareSection}>
          <div className={styles.shareSectionHeader}><PersonIcon /> Shared with {users.length} user(s)</div>
          <div className={styles.shareUserList}>{users.map(([k, v]) => <div className={styles.shareUser} key={k}><IdentityLabel uid={k} />{license(v)}</div>)}</div>
        </div>
      )}
      {groups.length > 0 && (
        <div className={styles.shareSection}>
          <div className={styles.shareSectionHeader}><GroupIcon /> Shared with {groups.length} group(s)</div>
          <div className={styles.shareUserList}>{groups.map(([k, v]) => <div className={styles.shareUser} key={k}><span className={styles.hashValue}>{short(k)}</span>{license(v)}</div>)}</div>
        </div>
      )}
      {isMap(given) && given.ref !== undefined && policy.resolvedFrom === undefined && (
        <span className={styles.shareType}><LinkIcon /> References: {ref ? short(ref) : 'unknown'} <span className={styles.unresolvedNote}>(could not resolve)</span></span>
      )}
      {policy.public === undefined && users.length === 0 && groups.length === 0 && !(isMap(given) && given.ref !== undefined) && (
        <span className={styles.shareType}><PadlockIcon /> Private (owner only)</span>
      )}
    </div>
  );
}

type Verdict = 'verified' | 'invalid' | 'unknown';
const VERDICT_TEXT: Record<Verdict, string> = { verified: 'Valid', invalid: 'Invalid', unknown: 'Unknown' };

export function SignatureList({ signatures, documentHash, rpc }: { signatures: unknown; documentHash: string; rpc: BackendLink | null }) {
  const [verdicts, setVerdicts] = useState<Record<number, Verdict>>({});
  const [verifying, setVerifying] = useState(false);
  const entries = Array.isArray(signatures) ? (signatures as Json[]) : null;
  if (!entries || entries.length === 0) return <div className={styles.empty}>No signatures</div>;

  const verify = async () => {
    if (!rpc) return;
    setVerifying(true);
    try {
      const [err, data] = await rpc.request('debug.document.verify', [Identifier.fromHex(documentHash)]);
      const list = (data as { signatures?: unknown } | undefined)?.signatures;
      if (!err && Array.isArray(list)) {
        const next: Record<number, Verdict> = {};
        list.forEach((s, i) => {
          const valid = (s as { valid?: unknown } | null)?.valid;
          next[i] = valid === true ? 'verified' : valid === false ? 'invalid' : 'unknown';
        });
        setVerdicts(next);
      }
    } catch (e) {
      console.error('Verification failed:', e);
    } finally {
      setVerifying(false);
    }
  };

  return (
    <div className={styles.signatureList}>
      <div className={styles.signatureActions}>
        <button className={styles.verifyButton} disabled={verifying} onClick={() => void verify()}>{verifying ? 'Verifying...' : 'Verify All'}</button>
      </div>
      <div className={styles.signatureData}><span className={styles.label}>Signs Document Hash</span>{short(documentHash, 12)}<CopyButton text={documentHash} /></div>
      {entries.map((e, i) => {
        const signer = hexOf(e.uid) ?? 'unknown';
        const sign = hexOf(e.sign) ?? '';
        const claim = typeof e.claim === 'string' ? e.claim : e.claim instanceof Uint8Array ? new TextDecoder().decode(e.claim) : null;
        const verdict = verdicts[i];
        return (
          <div className={styles.signatureItem} key={i} data-testid="signature-item">
            <div className={styles.signatureHeader}>
              <span className={styles.signatureIndex}>Signature {i + 1}</span>
              {verdict && <span className={`${styles.verificationBadge} ${styles[verdict]}`}>{VERDICT_TEXT[verdict]}</span>}
            </div>
            <div className={styles.signatureField}><span className={styles.label}>Signer (uid)</span>{short(signer, 12)}<CopyButton text={signer} /></div>
            {e.algo !== undefined && <div className={styles.signatureField}><span className={styles.label}>Algorithm</span><span className={styles.algoTag}>{String(e.algo)}</span></div>}
            {claim && <div className={styles.signatureField}><span className={styles.label}>Claim</span><span className={styles.claimValue}>{claim}</span></div>}
            <div className={styles.signatureField}><span className={styles.label}>Signature</span>{short(sign, 16)}<CopyButton text={sign} /></div>
          </div>
        );
      })}
    </div>
  );
}
