// The page's own window title bar: title, search, actions, theme and, on
// Linux and Windows, the window controls.
import { useEffect, useState, type ReactElement } from 'react';
import { useUiStore } from '../store/uiStore';
import { DRAG_REGION } from '../ipc/shell';
import { windowCommand } from '../window/windowFunctions';
import { AutoBrightnessIcon, BellIcon, MoonIcon, PersonIcon, PlusIcon, RefreshIcon, SearchIcon, SunIcon } from './icons';
import styles from './TitleBar.module.css';

const NEXT_THEME: Record<string, string> = { system: 'light', light: 'dark', dark: 'system' };
const THEME_ICON: Record<string, ReactElement> = {
  system: <AutoBrightnessIcon />,
  light: <SunIcon />,
  dark: <MoonIcon />,
};

const DRAG = { [DRAG_REGION]: true };

export function TitleBar({ minimal = false }: { minimal?: boolean }) {
  const theme = useUiStore((s) => s.theme);
  const [maximized, setMaximized] = useState(false);
  const root = document.documentElement;
  const desktop = root.getAttribute('data-desktop') === 'true';
  const mac = root.getAttribute('data-platform') === 'darwin';
  const controls = desktop && !mac;

  useEffect(() => {
    if (!controls) return;
    windowCommand('is_maximized').then((m) => setMaximized(Boolean(m)), () => undefined);
  }, [controls]);

  if (!desktop) return null;

  const toggleMaximize = async () => {
    try {
      await windowCommand('toggle_maximize');
      setMaximized(Boolean(await windowCommand('is_maximized')));
    } catch (e) {
      console.error('Window command failed:', e);
    }
  };
  const report = (p: Promise<unknown>) => p.catch((e) => console.error('Window command failed:', e));

  return (
    <div id="topbar" className={styles.topbar} {...DRAG}>
      {!mac && <div className={styles.title} {...DRAG}>Velk</div>}
      {!minimal && (
        <div className={styles.search}>
          <SearchIcon />
          <input placeholder="Search..." />
        </div>
      )}
      <div className={styles.actions}>
        {!minimal && (
          <>
            <button title="Create" aria-label="Create"><PlusIcon /></button>
            <button title="Notifications" aria-label="Notifications"><BellIcon /></button>
            <button title="Profile" aria-label="Profile"><PersonIcon /></button>
          </>
        )}
        <button title="Refresh" aria-label="Refresh" onClick={() => window.location.reload()}><RefreshIcon /></button>
        <button
          title={`Theme: ${theme.current}`}
          aria-label={`Theme: ${theme.current}`}
          onClick={() => theme.set(NEXT_THEME[theme.current] ?? 'system')}
        >
          {THEME_ICON[theme.current] ?? null}
        </button>
      </div>
      {controls && (
        <div className={styles.windowControls}>
          <button className={styles.windowBtn} title="Minimize" aria-label="Minimize" onClick={() => void report(windowCommand('minimize'))}>
            <svg width="10" height="10" viewBox="0 0 10 10" fill="currentColor"><rect x="0" y="4" width="10" height="1" /></svg>
          </button>
          <button
            className={styles.windowBtn}
            title={maximized ? 'Restore' : 'Maximize'}
            aria-label={maximized ? 'Restore' : 'Maximize'}
            onClick={() => void toggleMaximize()}
          >
            {maximized ? (
              <svg width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor">
                <rect x="2.5" y="0.5" width="7" height="7" /><rect x="0.5" y="2.5" width="7" height="7" />
              </svg>
            ) : (
              <svg width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor"><rect x="0.5" y="0.5" width="9" height="9" /></svg>
            )}
          </button>
          <button
            className={`${styles.windowBtn} ${styles.closeBtn}`}
            title="Close"
            aria-label="Close"
            onClick={() => void report(windowCommand('close'))}
          >
            <svg width="10" height="10" viewBox="0 0 10 10" fill="currentColor"><path d="M1 0L0 1l4 4-4 4 1 1 4-4 4 4 1-1-4-4 4-4-1-1-4 4z" /></svg>
          </button>
        </div>
      )}
    </div>
  );
}
