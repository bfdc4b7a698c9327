// An accessible tab list: arrow keys, Home and End move, Enter and Space
// select; only the selected panel is rendered.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';

export interface TabSpec {
  id: string;
  label: ReactNode;
  panel: () => ReactNode;
  /** The tab's data-testid: `{id}-tab` unless null. */
  testid?: string | null;
}

export function Tabs({ tabs, className, listClassName, panelClassName }: {
  tabs: TabSpec[]; className?: string; listClassName?: string; panelClassName?: string;
}) {
  const [selected, setSelected] = useState(0);
  const [focused, setFocused] = useState(0);
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const index = Math.min(selected, tabs.length - 1);

  useEffect(() => {
    if (selected > tabs.length - 1) setSelected(tabs.length - 1);
  }, [selected, tabs.length]);

  const move = (to: number) => {
    const next = (to + tabs.length) % tabs.length;
    setFocused(next);
    refs.current[next]?.focus();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowRight') move(focused + 1);
    else if (e.key === 'ArrowLeft') move(focused - 1);
    else if (e.key === 'Home') move(0);
    else if (e.key === 'End') move(tabs.length - 1);
    else if (e.key === 'Enter' || e.key === ' ') setSelected(focused);
    else return;
    e.preventDefault();
  };

  return (
    <div className={className}>
      <div role="tablist" className={listClassName} onKeyDown={onKey}>
        {tabs.map((t, i) => (
          <button key={t.id} role="tab" id={`tab-${t.id}`} aria-selected={i === index} aria-controls={`panel-${t.id}`} data-testid={t.testid === null ? undefined : t.testid ?? `${t.id}-tab`}
            tabIndex={i === index ? 0 : -1} ref={(el) => { refs.current[i] = el; }}
            onClick={() => { setSelected(i); setFocused(i); }}>{t.label}</button>
        ))}
      </div>
      {tabs.map((t, i) => (
        <div key={t.id} role="tabpanel" id={`panel-${t.id}`} aria-labelledby={`tab-${t.id}`} className={panelClassName} hidden={i !== index}>
          {i === index ? t.panel() : null}
        </div>
      ))}
    </div>
  );
}
