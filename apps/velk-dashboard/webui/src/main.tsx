// Page start-up: console mirror, platform marks, then the root application.
import '@fontsource/inter/400.css';
import '@fontsource/inter/500.css';
import '@fontsource/inter/600.css';
import './styles/app.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { RootApp } from './components/RootApp';
import { waitForShell } from './ipc/shell';
import { mirrorConsole } from './startup/mirrorConsole';
import { setPlatformMarks } from './startup/platform';
import { holdTooltipsAfterClick } from './startup/tooltipsAfterClick';

declare global {
  interface Window {
    __WEBVIEW_UNSUPPORTED__?: boolean;
  }
}

mirrorConsole(waitForShell());
setPlatformMarks(navigator.userAgent, navigator.platform);
holdTooltipsAfterClick();
if (!window.__WEBVIEW_UNSUPPORTED__) {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <RootApp />
    </StrictMode>,
  );
}
