// How to set up the servers Velk may use (relay, STUN, DHT, directory): the
// README's "Outside endpoints" section, compiled into the page from the
// README itself, so the window and the README never disagree.
import type { ReactNode } from 'react';
import section from 'virtual:readme-outside-endpoints';
import { useUiStore } from '../store/uiStore';
import styles from './OutsideEndpoints.module.css';

// `code` spans of a line of text; a link shows as its text, as the window
// cannot open the README's other pages.
function inline(text: string): ReactNode[] {
  return text.replace(/\[([^\]]+)\]\([^)]*\)/g, '$1').split('`').map((part, i) => (i % 2 === 1 ? <code key={i}>{part}</code> : part));
}

const cells = (row: string) => row.replace(/^\||\|$/g, '').split('|').map((c) => c.trim());

// The few Markdown forms the section uses: paragraphs, a heading, a table
// and a numbered list.
function Block({ block }: { block: string }) {
  const lines = block.split('\n');
  if (block.startsWith('### ')) return <h4 className={styles.heading}>{inline(block.slice(4))}</h4>;
  if (lines.every((l) => l.startsWith('|'))) {
    const [head, , ...rows] = lines;
    return (
      <table className={styles.table}>
        <thead><tr>{cells(head).map((c, i) => <th key={i}>{inline(c)}</th>)}</tr></thead>
        <tbody>{rows.map((r, i) => <tr key={i}>{cells(r).map((c, j) => <td key={j}>{inline(c)}</td>)}</tr>)}</tbody>
      </table>
    );
  }
  if (/^\d+\. /.test(block)) {
    const items = block.split(/\n(?=\d+\. )/).map((item) => item.replace(/^\d+\. /, '').replace(/\n\s*/g, ' '));
    return <ol className={styles.list}>{items.map((item, i) => <li key={i}>{inline(item)}</li>)}</ol>;
  }
  return <p className={styles.text}>{inline(lines.join(' '))}</p>;
}

export function OutsideEndpointsModal() {
  const blocks = section.split(/\n\s*\n/);
  return (
    <div className={styles.content} data-testid="outside-endpoints">
      <h2 className={styles.title}>Setting up a relay or a directory</h2>
      <p className={styles.source}>From Velk's README, “Outside endpoints”:</p>
      {blocks.map((b, i) => <Block key={i} block={b} />)}
    </div>
  );
}

/** A link-styled button that opens the README's section on the servers. */
export function SetUpServersLink({ children }: { children: ReactNode }) {
  const open = useUiStore((s) => s.modal.open);
  return (
    <button className={styles.link} data-testid="outside-endpoints-link" onClick={() => open(<OutsideEndpointsModal />)}>{children}</button>
  );
}
