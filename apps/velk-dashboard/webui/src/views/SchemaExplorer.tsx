// The document types the backend's store knows, their fields, and for types
// with temporal fields the history of one document's items.
import { useEffect, useState } from 'react';
import { bytesEqual, Identifier, toHex } from '../rpc/identifier';
import { useAppStore } from '../store/appStore';

interface FieldSpec { label?: { en?: string }; temporal?: { table: string; key: string } }
interface TypeSpec { meta?: { label?: { en?: string }; description?: { en?: string } }; fields?: Record<string, FieldSpec> }
interface DocEntry { name?: string; hash?: Identifier }
type Row = Record<string, unknown>;

/** Filled once per page by the first successful answer. */
const schemaSpecCache = new Map<string, TypeSpec>();

export function resetSchemaCacheForTests() {
  schemaSpecCache.clear();
}

export function useSchemaSpecs() {
  const rpc = useAppStore((s) => s.rpc);
  const [specs, setSpecs] = useState<Map<string, TypeSpec>>(() => new Map(schemaSpecCache));
  const [loading, setLoading] = useState(schemaSpecCache.size === 0);
  useEffect(() => {
    if (!rpc) return;
    if (schemaSpecCache.size > 0) { setSpecs(new Map(schemaSpecCache)); setLoading(false); return; }
    setLoading(true);
    rpc.request('schema.allCapabilities', []).then(([err, data]) => {
      if (!err && data && typeof data === 'object') {
        for (const [k, v] of Object.entries(data as Record<string, TypeSpec>)) schemaSpecCache.set(k, v);
        setSpecs(new Map(schemaSpecCache));
      }
    }).catch(() => undefined).finally(() => setLoading(false));
  }, [rpc]);
  return { specs, loading };
}

const SKIP = ['hash', 'docHash', 'id', 'addedAt', 'addedBy', 'removedAt', 'removedBy'];
const time = (ms: unknown) => (typeof ms === 'number'
  ? new Date(ms).toLocaleString('en-US', { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }) : '');
const text = (v: unknown) => (v instanceof Identifier ? v.toString() : String(v));

export function SchemaExplorer() {
  const rpc = useAppStore((s) => s.rpc);
  const contacts = useAppStore((s) => s.contacts);
  const { specs, loading } = useSchemaSpecs();
  const [type, setType] = useState<string | null>(null);
  const [docs, setDocs] = useState<DocEntry[]>([]);
  const [doc, setDoc] = useState<string | null>(null);
  const [docsLoading, setDocsLoading] = useState(false);
  const [rows, setRows] = useState<Record<string, Row[]>>({});
  const [temporalLoading, setTemporalLoading] = useState(false);

  const spec = type ? specs.get(type) : undefined;
  const fields = Object.entries(spec?.fields ?? {});
  const temporal = fields.filter(([, f]) => f.temporal).map(([name, f]) => ({ name, label: f.label?.en ?? name, ...f.temporal! }));
  const nameOf = (id: unknown) => contacts.find((c) => bytesEqual(c.uid, id as Identifier))?.name ?? text(id).slice(0, 8);

  useEffect(() => {
    if (!rpc || !type) return;
    setDocsLoading(true);
    setDoc(null);
    setDocs([]);
    setRows({});
    rpc.request('debug.ds.list', [type, { limit: 50 }]).then(([err, data]) => {
      const items = (data as { items?: { doc?: DocEntry; hash?: Identifier }[] } | undefined)?.items;
      if (!err && Array.isArray(items)) setDocs(items.map((i) => ({ ...i.doc, hash: i.hash })));
    }).catch(() => undefined).finally(() => setDocsLoading(false));
  }, [rpc, type]);

  const loadTemporal = async (hash: Identifier | undefined) => {
    if (!rpc || temporal.length === 0) return;
    setTemporalLoading(true);
    const next: Record<string, Row[]> = {};
    for (const f of temporal) {
      try {
        const [err, data] = await rpc.request('schema.temporal', [f.table, hash]);
        if (!err && Array.isArray(data)) next[f.table] = data as Row[];
      } catch {
        // that field shows no records
      }
    }
    setRows(next);
    setTemporalLoading(false);
  };

  return (
    <div className="schema-explorer">
      <div className="se-type-grid">
        {loading ? <div className="se-loading">Loading schemas...</div> : [...specs].map(([name, s]) => (
          <button key={name} className={`se-type-btn ${type === name ? 'selected' : ''}`} onClick={() => setType(name)}>
            <span className="se-type-name">{s.meta?.label?.en ?? name}</span><span className="se-type-id">{name}</span>
          </button>
        ))}
      </div>
      {type && spec && (
        <div className="se-section">
          <h4 className="se-section-title">{spec.meta?.label?.en ?? type}</h4>
          {spec.meta?.description?.en && <div className="se-hint">{spec.meta.description.en}</div>}
          <div className="se-field-list">
            {fields.map(([name, f]) => (
              <div className="se-field" key={name}>
                <span className="se-field-name">{name}</span><span className="se-field-label">{f.label?.en ?? '-'}</span>
                {f.temporal && <span className="se-temporal-badge">{f.temporal.table}</span>}
              </div>
            ))}
          </div>
          {temporal.length > 0 && (
            <>
              <h4 className="se-section-title" style={{ marginTop: '1.5rem' }}>Temporal History</h4>
              <div className="se-hint">Select a document to view additions and removals over time.</div>
              <div className="se-doc-list">
                {docsLoading ? <div className="se-loading">Loading documents...</div> : docs.length === 0 ? <div className="se-empty">No documents found</div>
                  : docs.map((d, i) => {
                    const hex = d.hash ? toHex(d.hash) : '';
                    return (
                      <button key={hex || i} className={`se-doc-btn ${doc === hex ? 'selected' : ''}`} onClick={() => { setDoc(hex); void loadTemporal(d.hash); }}>
                        <span className="se-doc-name">{d.name ?? (hex ? hex.slice(0, 16) : 'Unknown')}</span><span className="se-doc-hash">{hex.slice(0, 12)}...</span>
                      </button>
                    );
                  })}
              </div>
              {doc !== null && (
                <div className="se-temporal-results">
                  {temporalLoading ? <div className="se-loading">Loading temporal data...</div> : temporal.map((f) => (
                    <div className="se-temporal-table" key={f.table}>
                      <h5>{f.label} <span className="se-temporal-table-name">{f.table}</span></h5>
                      {(rows[f.table] ?? []).length === 0 ? <div className="se-empty">No temporal records</div> : (
                        <div className="se-temporal-rows">
                          {rows[f.table].map((r, i) => {
                            const removed = r.removedAt !== undefined;
                            const key = r[f.key];
                            const keyLabel = key === undefined ? '?' : key instanceof Identifier ? nameOf(key) : text(key);
                            return (
                              <div className={`se-temporal-row ${removed ? 'removed' : 'active'}`} key={i}>
                                <div className="se-temporal-row-header">
                                  <span className="se-temporal-row-key">{keyLabel}</span>
                                  <span className={`se-temporal-status ${removed ? 'removed' : 'active'}`}>{removed ? 'removed' : 'active'}</span>
                                </div>
                                <div className="se-temporal-fields">
                                  {Object.entries(r).filter(([k]) => !SKIP.includes(k) && k !== f.key).map(([k, v]) => (
                                    <span className="se-temporal-field" key={k}>{k}: <b>{text(v)}</b></span>
                                  ))}
                                </div>
                                <div className="se-temporal-timeline">
                                  <div className="se-temporal-event"><span className="se-event-label">Added</span><span className="se-event-time">{time(r.addedAt)}</span>
                                    {r.addedBy !== undefined && <span className="se-event-by">by {nameOf(r.addedBy)}</span>}</div>
                                  {removed && (
                                    <div className="se-temporal-event"><span className="se-event-label">Removed</span><span className="se-event-time">{time(r.removedAt)}</span>
                                      {r.removedBy !== undefined && <span className="se-event-by">by {nameOf(r.removedBy)}</span>}</div>
                                  )}
                                </div>
                              </div>
                            );
                          })}
                        </div>
                      )}
                    </div>
                  ))}
                </div>
              )}
            </>
          )}
        </div>
      )}
    </div>
  );
}
