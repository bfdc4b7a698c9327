// The identity documents as the backend renders them: one state that the
// People page's cards and the identity editor both read, so that a change
// (a signer removed, a device renamed) shows on both in the same update.
// Only the backend is asked: its answers never wait behind the core.
import { Identifier, toHex } from '../rpc/identifier';
import type { AppGet, AppState, ImmerSet } from './appStore';
import { latestOnly } from './latest';
import { errorText, failFrom, ok, type Outcome } from './outcome';
import type { IdentityDocument } from './types';

interface ListedRow { hash?: unknown; name?: string; hosts?: unknown; removed?: unknown }

const rowOf = (r: ListedRow): IdentityDocument | null => (r.hash
  ? { hash: toHex(r.hash as string), name: r.name ?? '', hosts: Array.isArray(r.hosts) ? r.hosts : [], ...(r.removed === true ? { removed: true } : {}) }
  : null);

/** What a device removed from an identity says wherever it would act as that identity. */
export function removedWords(name: string): string {
  return `This device was removed from ${name || 'this identity'} and can no longer act for it.`;
}

/** The key under which answers of the list are ordered; documents go by their hash. */
const LIST = 'list';

export function createIdentityDocumentsSlice(set: ImmerSet, get: AppGet) {
  const order = latestOnly();
  const slice: Pick<AppState, 'identityDocuments'> = {
    identityDocuments: {
      list: [],
      opened: {},
      openErrors: {},
      loaded: false,
      error: null,

      // The list, and each document read whole so far (and `open`), read
      // together and stored in one update. Each of them keeps the newest
      // read of it: a refresh that answers after a newer one still brings
      // the documents that the newer one did not read (the editor's first
      // read of a document, overtaken by the page's read of the list).
      async refresh(open?: string): Promise<Outcome> {
        const rpc = get().rpc;
        if (!rpc) return ok();
        const seq = order.begin();
        const hashes = new Set(Object.keys(get().identityDocuments.opened));
        if (open) hashes.add(open);
        const [listErr, data] = await rpc.request('identity.list', []);
        const whole = await Promise.all([...hashes].map(async (hash) => {
          const [err, doc] = await rpc.request('identity.get', [Identifier.fromHex(hash)]);
          return { hash, err, doc: doc as IdentityDocument | undefined };
        }));
        const listFresh = order.fresh(seq, LIST);
        const fresh = whole.filter(({ hash }) => order.fresh(seq, hash));
        if (!listFresh && fresh.length === 0) return ok();
        set((s) => {
          const docs = s.identityDocuments;
          if (listFresh) {
            if (!listErr) {
              docs.list = (Array.isArray(data) ? (data as ListedRow[]) : []).map(rowOf).filter((r): r is IdentityDocument => r !== null);
              docs.loaded = true;
            }
            docs.error = listErr ? errorText(listErr, 'Failed to load identities') : null;
          }
          for (const { hash, err, doc } of fresh) {
            if (err || !doc) docs.openErrors[hash] = errorText(err, 'Failed to load identity');
            else {
              docs.opened[hash] = { ...doc, hash, name: doc.name ?? '', hosts: Array.isArray(doc.hosts) ? doc.hosts : [] };
              delete docs.openErrors[hash];
            }
          }
        });
        return listFresh && listErr ? failFrom(listErr, 'Failed to load identities') : ok();
      },

      // What an edit already made, until the document's next read brings it.
      setHosts(hash: string, hosts: IdentityDocument['hosts']) {
        set((s) => {
          const doc = s.identityDocuments.opened[hash];
          if (doc) doc.hosts = hosts;
          const row = s.identityDocuments.list.find((r) => r.hash === hash);
          if (row) row.hosts = hosts;
        });
      },
    },
  };
  return slice;
}

/** What the People page and the editor show of one identity: the whole read when there is one. */
export function identityDocument(state: AppState, hash: string): IdentityDocument | undefined {
  const docs = state.identityDocuments;
  return docs.opened[hash] ?? docs.list.find((r) => r.hash === hash);
}
