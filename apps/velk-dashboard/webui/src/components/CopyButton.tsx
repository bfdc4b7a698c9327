// Copies a text to the clipboard; a check mark shows for 2 s after success.
import { useEffect, useState } from 'react';
import { CheckIcon, CopyIcon } from './icons';
import styles from './JsonTree.module.css';

export function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = async () => {
    await navigator.clipboard.writeText(text);
    setCopied(true);
  };
  return (
    <button className={styles.copyButton} title="Copy to clipboard" aria-label="Copy to clipboard" onClick={() => void copy()}>
      {copied ? <CheckIcon /> : <CopyIcon />}
    </button>
  );
}
