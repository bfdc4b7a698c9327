// The desktop web view asks for a control's tooltip again right after a
// click, when the page changes under the still pointer, so "More actions"
// came back over the menu it had just opened and the navigation's tooltips
// over the labels below. As in native toolkits, a pressed control keeps its
// tooltip back until the pointer leaves it.
const HELD = 'data-held-title';

export function holdTooltipsAfterClick(doc: Document = document): () => void {
  const press = (e: Event) => {
    const control = e.target instanceof Element ? e.target.closest('[title]') : null;
    if (!control) return;
    control.setAttribute(HELD, control.getAttribute('title') ?? '');
    control.removeAttribute('title');
    const leave = () => {
      control.removeEventListener('pointerleave', leave);
      const held = control.getAttribute(HELD) ?? '';
      control.removeAttribute(HELD);
      // A title the page set meanwhile is newer than the one held back.
      if (!control.hasAttribute('title')) control.setAttribute('title', held);
    };
    control.addEventListener('pointerleave', leave);
  };
  doc.addEventListener('pointerdown', press, true);
  return () => doc.removeEventListener('pointerdown', press, true);
}
