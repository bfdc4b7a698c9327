// Read-only tree view of any decoded value, with a depth limit and
// placeholders that expand on click.
import { useState } from 'react';
import { Identifier, toHex } from '../rpc/identifier';
import { CopyButton } from './CopyButton';
import styles from './JsonTree.module.css';

const HEX64 = /^[0-9a-fA-F]{64}$/;

function abbreviated(hex: string): string {
  return hex.length <= 16 ? hex : `${hex.slice(0, 8)}...${hex.slice(-8)}`;
}

function Hash({ hex }: { hex: string }) {
  return (
    <span className={styles.jsonHash}>
      {abbreviated(hex)}
      <CopyButton text={hex} />
    </span>
  );
}

interface TreeProps {
  data: unknown;
  maxDepth?: number;
  collapsedKeys?: string[];
}

function MapNode({ data, maxDepth, collapsedKeys }: { data: Record<string, unknown>; maxDepth: number; collapsedKeys?: string[] }) {
  const [expanded, setExpanded] = useState(false);
  const keys = Object.keys(data);
  if (keys.length === 0) return <span className={styles.jsonBracket}>{'{}'}</span>;
  if (maxDepth <= 0 && !expanded) {
    return <span className={styles.jsonCollapsed} title="Click to expand" onClick={() => setExpanded(true)}>{'{...}'}</span>;
  }
  return (
    <span>
      <span className={styles.jsonBracket}>{'{'}</span>
      {keys.map((k, i) => {
        const v = data[k];
        const collapse = collapsedKeys?.includes(k) && v !== null && typeof v === 'object' && !(v instanceof Identifier) && !(v instanceof Uint8Array);
        return (
          <div key={k} className={styles.jsonIndent}>
            <span className={styles.jsonKey}>{k}</span>: {collapse
              ? <CollapsedValue data={v as object} maxDepth={maxDepth - 1} />
              : <JsonTree data={v} maxDepth={maxDepth - 1} collapsedKeys={collapsedKeys} />}
            {i < keys.length - 1 ? ',' : ''}
          </div>
        );
      })}
      <span className={styles.jsonBracket}>{'}'}</span>
    </span>
  );
}

export function JsonTree({ data, maxDepth = 3, collapsedKeys }: TreeProps) {
  if (data === null || data === undefined) return <span className={styles.jsonNull}>null</span>;
  if (typeof data === 'boolean') return <span className={styles.jsonBool}>{String(data)}</span>;
  if (typeof data === 'number') return <span className={styles.jsonNumber}>{String(data)}</span>;
  if (data instanceof Identifier || data instanceof Uint8Array) return <Hash hex={toHex(data)} />;
  if (typeof data === 'string') {
    if (HEX64.test(data)) return <Hash hex={data} />;
    return <span className={styles.jsonString}>"{data}"</span>;
  }
  if (Array.isArray(data)) {
    if (data.length === 0) return <span className={styles.jsonBracket}>[]</span>;
    if (maxDepth <= 0) return <span className={styles.jsonBracket}>[...]</span>;
    return (
      <span>
        <span className={styles.jsonBracket}>[</span>
        {data.map((v, i) => (
          <div key={i} className={styles.jsonIndent}>
            <JsonTree data={v} maxDepth={maxDepth - 1} collapsedKeys={collapsedKeys} />
            {i < data.length - 1 ? ',' : ''}
          </div>
        ))}
        <span className={styles.jsonBracket}>]</span>
      </span>
    );
  }
  if (typeof data === 'object' && Object.getPrototypeOf(data) === Object.prototype) {
    return <MapNode data={data as Record<string, unknown>} maxDepth={maxDepth} collapsedKeys={collapsedKeys} />;
  }
  return <span>{String(data)}</span>;
}

export function CollapsedValue({ data, maxDepth }: { data: object; maxDepth: number }) {
  const [open, setOpen] = useState(false);
  if (open) return <JsonTree data={data} maxDepth={maxDepth} />;
  const label = Array.isArray(data) ? `[…${data.length}]` : '{…}';
  return <span className={styles.jsonCollapsed} title="Click to expand" onClick={() => setOpen(true)}>{label}</span>;
}
