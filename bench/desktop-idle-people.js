// Run in the dashboard's page by bench/desktop-idle (through the shell's
// VELK_SHELL_TEST_OBSERVER hook): takes a fresh start through onboarding to
// the People page as a person would (a name, Enter, "Continue to App"),
// says "bench-people" on the console once there, and then stops, so that
// nothing of its own runs while the benchmark measures. A mutation observer
// (which costs nothing while the page is still) counts what the page changes
// during the measured span, and one timer says it at its end, with the
// signals that reached the page meanwhile:
//   bench-page mutations <n> animations <running CSS animations> signals <names>
// The bench fills in its settle and measure times for the two placeholders.
(() => {
  const SETTLE_MS = __SETTLE_MS__;
  const MEASURE_MS = __MEASURE_MS__;
  const report = () => {
    let mutations = 0;
    const observer = new MutationObserver((records) => { mutations += records.length; });
    let signalsBefore = 0;
    setTimeout(() => {
      mutations = 0;
      signalsBefore = (window.receivedSignals || []).length;
      observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
      setTimeout(() => {
        observer.disconnect();
        const running = document.getAnimations().filter((a) => a.playState === 'running').length;
        const signals = (window.receivedSignals || []).slice(signalsBefore).map((s) => s.message.split(' ')[1]);
        console.info(`bench-page mutations ${mutations} animations ${running} signals ${signals.length} ${signals.join(',')}`);
      }, MEASURE_MS);
    }, SETTLE_MS);
  };
  const timer = setInterval(() => {
    const input = document.querySelector('[data-testid="identity-alias-input"]');
    if (input && !input.value) {
      const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      setValue.call(input, 'Idle Bench');
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.form?.requestSubmit();
      return;
    }
    const next = document.querySelector('[data-testid="continue-to-app-button"]');
    if (next) {
      next.click();
      return;
    }
    if (document.querySelector('[data-testid="layout"]') && document.querySelector('[data-testid^="identity-card-"]')) {
      clearInterval(timer);
      console.info('bench-people');
      report();
    }
  }, 250);
})();
