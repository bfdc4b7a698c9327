import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { uiStore } from '../store/uiStore';
import { ConfirmDialog } from './ConfirmDialog';
import { CloseIcon, PersonIcon } from './icons';
import { JsonTree } from './JsonTree';
import { ModalHost } from './ModalHost';
import { TitleBar } from './TitleBar';
import { ToastHost } from './ToastHost';
import { Identifier } from '../rpc/identifier';

afterEach(() => {
  act(() => {
    uiStore.getState().modal.closeAll();
    for (const t of uiStore.getState().toast.items) uiStore.getState().toast.dismiss(t.id);
    uiStore.getState().confirm._resolve(false);
  });
  vi.restoreAllMocks();
});

function Form() {
  const [text, setText] = useState('');
  return <input aria-label="field" value={text} onChange={(e) => setText(e.target.value)} />;
}

function Crash(): never {
  throw new Error('kaput');
}

describe('modal host', () => {
  it('shows only the top entry; a covered entry is rebuilt fresh; Escape pops one', () => {
    render(<ModalHost />);
    expect(document.querySelector('dialog')).toBeNull();
    act(() => uiStore.getState().modal.open(<Form />));
    fireEvent.change(screen.getByLabelText('field'), { target: { value: 'typed' } });
    act(() => uiStore.getState().modal.open(<p>second</p>));
    expect(screen.queryByLabelText('field')).toBeNull();
    expect(screen.getByText('second')).toBeTruthy();
    fireEvent.keyDown(screen.getByText('second'), { key: 'Escape' });
    expect((screen.getByLabelText('field') as HTMLInputElement).value).toBe('');
    fireEvent.click(screen.getByLabelText('Close'));
    expect(document.querySelector('dialog')).toBeNull();
  });

  it('contains content that throws and keeps the close button', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(<ModalHost />);
    act(() => uiStore.getState().modal.open(<Crash />));
    expect(screen.getByText('Something went wrong')).toBeTruthy();
    expect(screen.getByText('Error: kaput')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Close'));
    expect(document.querySelector('dialog')).toBeNull();
  });
});

describe('toasts and confirmations', () => {
  it('shows each toast with its type, a details button only with details, and dismisses', () => {
    render(<ToastHost />);
    act(() => {
      uiStore.getState().toast.success('Saved');
      uiStore.getState().toast.error('Failed', { code: 409, msg: 'taken' });
    });
    expect(screen.getByTestId('toast-success').textContent).toContain('Saved');
    expect(screen.getAllByTestId('toast-details')).toHaveLength(1);
    fireEvent.click(screen.getByTestId('toast-details'));
    expect(screen.getByText('Error Details')).toBeTruthy();
    expect(screen.getByText('"taken"')).toBeTruthy();
    fireEvent.click(screen.getByText('Close'));
    expect(screen.queryByText('Error Details')).toBeNull();
    fireEvent.click(screen.getAllByTestId('toast-dismiss')[0]);
    expect(screen.queryByTestId('toast-success')).toBeNull();
  });

  it('confirm resolves true, cancel false; a danger confirm is marked', async () => {
    render(<ConfirmDialog />);
    let answer: Promise<boolean>;
    act(() => { answer = uiStore.getState().confirm.show({ title: 'Delete?', message: 'Sure', danger: true }); });
    expect(screen.getByTestId('confirm-cancel').textContent).toBe('Cancel');
    expect(screen.getByTestId('confirm-confirm').className).toContain('danger');
    fireEvent.click(screen.getByTestId('confirm-confirm'));
    expect(await answer!).toBe(true);
    expect(screen.queryByTestId('confirm-dialog')).toBeNull();
    act(() => { answer = uiStore.getState().confirm.show({ title: 'Again', message: 'x', confirmText: 'Yes' }); });
    fireEvent.click(screen.getByTestId('confirm-cancel'));
    expect(await answer!).toBe(false);
  });
});

describe('JSON tree', () => {
  it('folds a map past the depth limit and expands it on click', () => {
    render(<JsonTree data={{ a: { b: { c: { d: 1 } } }, l: [[[[1]]]] }} />);
    fireEvent.click(screen.getByText('{...}'));
    expect(screen.getByText('d')).toBeTruthy();
    expect(screen.getByText('[...]')).toBeTruthy();
  });

  it('abbreviates hashes and identifiers with a copy button; short hex stays whole', () => {
    const hex = 'ab'.repeat(32);
    render(<JsonTree data={[hex, new Identifier(new Uint8Array(32).fill(0xcd)), new Identifier(new Uint8Array(8).fill(1))]} />);
    expect(screen.getByText('abababab...abababab')).toBeTruthy();
    expect(screen.getByText('cdcdcdcd...cdcdcdcd')).toBeTruthy();
    expect(screen.getByText('0101010101010101')).toBeTruthy();
    expect(screen.getAllByTitle('Copy to clipboard')).toHaveLength(3);
  });

  it('collapses named keys until clicked; a text under such a key stays text', () => {
    render(<JsonTree data={{ share: { a: 1 }, write: [1, 2], other: 'x' }} collapsedKeys={['share', 'write', 'other']} />);
    expect(screen.getByText('{…}')).toBeTruthy();
    fireEvent.click(screen.getByText('[…2]'));
    expect(screen.getByText('2')).toBeTruthy();
    expect(screen.getByText('"x"')).toBeTruthy();
  });
});

describe('icons and title bar', () => {
  it('an icon is 1em in the text colour; size and title apply', () => {
    const { container } = render(<><PersonIcon /><CloseIcon size={18} title="Velk identity available" /></>);
    const [a, b] = container.querySelectorAll('svg');
    expect(a.getAttribute('width')).toBe('1em');
    expect(a.getAttribute('fill')).toBe('currentColor');
    expect(b.getAttribute('height')).toBe('18');
    expect(b.firstElementChild?.tagName).toBe('title');
    expect(b.querySelector('path:not([fill="none"])')?.getAttribute('d')).toMatch(/^M19 6.41/);
  });

  it('on a Linux desktop shows title, search, actions and window controls; the theme cycles', () => {
    document.documentElement.setAttribute('data-desktop', 'true');
    document.documentElement.setAttribute('data-platform', 'linux');
    render(<TitleBar />);
    expect(screen.getByText('Velk')).toBeTruthy();
    expect(screen.getByPlaceholderText('Search...')).toBeTruthy();
    for (const t of ['Create', 'Notifications', 'Profile', 'Refresh', 'Minimize', 'Maximize', 'Close']) expect(screen.getByTitle(t)).toBeTruthy();
    const theme = () => screen.getByTitle(/^Theme: /);
    expect(theme().title).toBe('Theme: system');
    for (const next of ['light', 'dark', 'system']) {
      fireEvent.click(theme());
      expect(theme().title).toBe(`Theme: ${next}`);
    }
  });

  it('the minimal title bar on macOS has no title, search or window controls', () => {
    document.documentElement.setAttribute('data-desktop', 'true');
    document.documentElement.setAttribute('data-platform', 'darwin');
    render(<TitleBar minimal />);
    expect(screen.queryByText('Velk')).toBeNull();
    expect(screen.queryByPlaceholderText('Search...')).toBeNull();
    expect(screen.queryByTitle('Minimize')).toBeNull();
    expect(screen.getByTitle('Refresh')).toBeTruthy();
  });
});
