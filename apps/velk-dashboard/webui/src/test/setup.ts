// jsdom lacks the dialog element's methods; these keep the open attribute
// as a web view would.
import { configure } from '@testing-library/react';
import { afterEach } from 'vitest';

configure({ asyncUtilTimeout: 10_000 });

const proto = HTMLDialogElement.prototype as unknown as Record<string, unknown>;
if (!proto.showModal) {
  proto.show = function (this: HTMLDialogElement) { this.setAttribute('open', ''); };
  proto.showModal = function (this: HTMLDialogElement) { this.setAttribute('open', ''); };
  proto.close = function (this: HTMLDialogElement) { this.removeAttribute('open'); };
}

afterEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('data-desktop');
  document.documentElement.removeAttribute('data-platform');
  document.documentElement.removeAttribute('data-theme');
});
