// Run in the dashboard's page by the shell's VELK_SHELL_TEST_OBSERVER hook.
// Names the screen the page shows whenever it changes, with the centre of
// the control a person would use next, as one console line:
//   e2e-screen <name> <x> <y> <detail>
// The page mirrors its console to the program's standard error.
(() => {
  const centre = (el) => {
    const r = el.getBoundingClientRect();
    return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;
  };
  const screen = () => {
    const layout = document.querySelector('[data-testid="layout"]');
    const card = document.querySelector('[data-testid^="identity-card-"]');
    if (layout && card) return `layout 0 0 ${card.innerText.replace(/\s+/g, ' ').trim()}`;
    const next = document.querySelector('[data-testid="continue-to-app-button"]');
    const greeting = [...document.querySelectorAll('h1')].find((h) => h.textContent.startsWith('Hi '));
    if (next && greeting) return `greeting ${centre(next)} ${greeting.textContent}`;
    const input = document.querySelector('[data-testid="identity-alias-input"]');
    if (input) {
      const focus = document.hasFocus() && document.activeElement === input ? 'focused' : 'unfocused';
      return `welcome ${centre(input)} ${focus} value:${input.value}`;
    }
    if (document.body.innerText.includes('Connecting to backend...')) return 'connecting 0 0 -';
    return null;
  };
  // Named after two animation frames, so the screen has been drawn once.
  let last = null;
  setInterval(() => {
    const now = screen();
    if (now === null || now === last) return;
    last = now;
    requestAnimationFrame(() => requestAnimationFrame(() => console.info(`e2e-screen ${now}`)));
  }, 100);
})();
