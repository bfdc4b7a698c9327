// The navigation bar: People and Apps at the top, Settings at the bottom.
import type { ReactNode } from 'react';
import { useAppStore } from '../store/appStore';
import { actionAttributes, actionInfo } from '../store/actionCatalog';
import { useUiStore } from '../store/uiStore';
import { currentShell, DRAG_REGION } from '../ipc/shell';
import { isDashboardWindow, isDesktop } from '../window/windowFunctions';
import { AppsIcon, BackArrowIcon, GearIcon, PeopleIcon } from './icons';
import styles from './NavBar.module.css';

function NavButton({ view, action, icon }: { view: string; action: string; icon: ReactNode }) {
  const current = useUiStore((s) => s.view);
  const setView = useUiStore((s) => s.setView);
  return (
    <button {...actionAttributes(action)} className={current === view ? styles.active : undefined} onClick={() => setView(view)}>
      {icon}
      <span>{actionInfo(action).label}</span>
    </button>
  );
}

export function NavBar() {
  const complete = useAppStore((s) => s.adminRequest.complete);
  const drag = isDesktop() ? { [DRAG_REGION]: true } : {};
  const back = async () => {
    await complete(true);
    currentShell()?.invoke('dashboard_close').catch((e) => console.error('dashboard_close failed:', e));
  };
  return (
    <div id="nav" className={styles.nav} {...drag}>
      <section {...drag}>
        {isDashboardWindow() && (
          <button data-testid="back-to-app-button" onClick={() => void back()}>
            <BackArrowIcon />
            <span>Back</span>
          </button>
        )}
        <NavButton view="people" action="nav.people" icon={<PeopleIcon />} />
        <NavButton view="apps" action="nav.apps" icon={<AppsIcon />} />
      </section>
      <section {...drag}>
        <NavButton view="settings" action="nav.settings" icon={<GearIcon />} />
      </section>
    </div>
  );
}
