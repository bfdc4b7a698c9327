import { fireEvent } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { holdTooltipsAfterClick } from './tooltipsAfterClick';

let release = () => {};
afterEach(() => {
  release();
  document.body.innerHTML = '';
});

function page() {
  document.body.innerHTML = '<button title="More actions"><svg><path /></svg></button><span title="Velk identity available">i</span>';
  release = holdTooltipsAfterClick();
  return { button: document.querySelector('button')!, path: document.querySelector('path')!, span: document.querySelector('span')! };
}

describe('tooltips after a click', () => {
  it('a pressed control shows no tooltip until the pointer leaves it; others keep theirs', () => {
    const { button, path, span } = page();
    fireEvent.pointerDown(path);
    expect(button.hasAttribute('title')).toBe(false);
    expect(span.getAttribute('title')).toBe('Velk identity available');
    fireEvent.pointerLeave(button);
    expect(button.getAttribute('title')).toBe('More actions');
    expect(button.hasAttribute('data-held-title')).toBe(false);
  });

  it('a title the page set while it was held wins over the held one', () => {
    const { button } = page();
    fireEvent.pointerDown(button);
    button.setAttribute('title', 'Theme: dark');
    fireEvent.pointerLeave(button);
    expect(button.getAttribute('title')).toBe('Theme: dark');
  });

  it('stops once released', () => {
    const { button } = page();
    release();
    fireEvent.pointerDown(button);
    expect(button.getAttribute('title')).toBe('More actions');
  });
});
