// Run in the dashboard's page by bench/desktop-idle (through the shell's
// VELK_SHELL_TEST_OBSERVER hook): takes a fresh start through onboarding to
// the People page as a person would (a name, Enter, "Continue to App"),
// says "bench-people" on the console once there, and then stops, so that
// nothing of its own runs while the benchmark measures.
(() => {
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
    }
  }, 250);
})();
