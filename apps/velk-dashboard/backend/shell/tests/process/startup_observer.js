// Run in the dashboard's page by the shell's VELK_SHELL_TEST_OBSERVER hook.
// Names what the start-up screen says and every toast, each time it
// changes, as console lines the page mirrors to the program's standard
// error:
//   e2e-startup health <first line of the start-up screen>
//   e2e-startup toast <message>
(() => {
  let health = null;
  const toasts = new Set();
  setInterval(() => {
    const screen = document.querySelector('[data-testid="health-screen"]');
    const line = screen ? screen.firstElementChild?.textContent ?? '' : 'gone';
    if (line !== health) {
      health = line;
      console.info(`e2e-startup health ${line}`);
    }
    for (const toast of document.querySelectorAll('[data-testid="toast-info"], [data-testid="toast-error"], [data-testid="toast-success"]')) {
      const text = toast.innerText.replace(/\s+/g, ' ').trim();
      if (!text || toasts.has(text)) continue;
      toasts.add(text);
      console.info(`e2e-startup toast ${text}`);
    }
  }, 100);
})();
