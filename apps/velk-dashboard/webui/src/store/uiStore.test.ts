import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { actionAttributes, actionInfo } from './actionCatalog';
import { getDevMode, reloadDevModeForTests, setDevMode } from './devMode';
import { fail, ok } from './outcome';
import { createUiStore, reportOutcome } from './uiStore';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('UI store', () => {
  it('reads the theme and onboarding flag from storage at creation', () => {
    localStorage.setItem('dravik-theme', 'dark');
    localStorage.setItem('dravik-onboarded', 'true');
    const ui = createUiStore();
    expect(ui.getState().theme.current).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(ui.getState().onboarding.isCompleted).toBe(true);
    ui.getState().theme.set('system');
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
    expect(localStorage.getItem('dravik-theme')).toBe('system');
    ui.getState().onboarding.reset();
    expect(localStorage.getItem('dravik-onboarded')).toBeNull();
  });

  it('toasts leave after their own durations; dismissing an unknown id changes nothing', () => {
    const ui = createUiStore();
    ui.getState().toast.show('plain');
    ui.getState().toast.error('bad', { code: 1 });
    ui.getState().toast.success('good');
    expect(ui.getState().toast.items.map((t) => [t.id, t.type])).toEqual([[1, 'info'], [2, 'error'], [3, 'success']]);
    ui.getState().toast.dismiss(42);
    vi.advanceTimersByTime(3000);
    expect(ui.getState().toast.items.map((t) => t.message)).toEqual(['plain', 'bad']);
    vi.advanceTimersByTime(2000);
    expect(ui.getState().toast.items.map((t) => t.message)).toEqual(['bad']);
    vi.advanceTimersByTime(3000);
    expect(ui.getState().toast.items).toEqual([]);
  });

  it('a notice stays long enough to read several lines', () => {
    const ui = createUiStore();
    ui.getState().toast.notice('Velk took other ports: 38001 was in use.');
    vi.advanceTimersByTime(20000);
    expect(ui.getState().toast.items.map((t) => t.type)).toEqual(['info']);
    vi.advanceTimersByTime(10000);
    expect(ui.getState().toast.items).toEqual([]);
  });

  it('modal stack: ids continue after closeAll; closeTag removes every tagged entry', () => {
    const ui = createUiStore();
    const m = () => ui.getState().modal;
    m().pop();
    m().closeTag('x');
    expect(m()).toMatchObject({ show: false, stack: [] });
    m().open('a', { tag: 'join-code' });
    m().open('b');
    m().open('c', { tag: 'join-code' });
    m().closeTag('join-code');
    expect(m().stack.map((e) => [e.id, e.node])).toEqual([[2, 'b']]);
    m().closeAll();
    m().open('d');
    expect(m().stack[0].id).toBe(4);
    expect(m().show).toBe(true);
  });

  it('asides stack last-in first-out', () => {
    const ui = createUiStore();
    ui.getState().aside.push('one');
    ui.getState().aside.push('two');
    ui.getState().aside.pop();
    expect(ui.getState().aside).toMatchObject({ show: true, stack: ['one'] });
    ui.getState().aside.closeAll();
    expect(ui.getState().aside.show).toBe(false);
  });

  it('a second confirmation settles the first with false', async () => {
    const ui = createUiStore();
    const first = ui.getState().confirm.show({ title: 'One', message: 'm' });
    const second = ui.getState().confirm.show({ title: 'Two', message: 'm' });
    expect(await first).toBe(false);
    expect(ui.getState().confirm.current?.title).toBe('Two');
    ui.getState().confirm._resolve(true);
    expect(await second).toBe(true);
    expect(ui.getState().confirm.current).toBeNull();
    ui.getState().confirm._resolve(true);
  });

  it('reportOutcome shows success only for a success, the error otherwise', () => {
    const ui = createUiStore();
    expect(reportOutcome(ok(), 'Saved', 'Could not save', ui)).toBe(true);
    expect(reportOutcome(fail('409 taken', { code: 409 }), 'Saved', 'Could not save', ui)).toBe(false);
    expect(ui.getState().toast.items.map((t) => [t.type, t.message, t.details])).toEqual([
      ['success', 'Saved', undefined],
      ['error', 'Could not save: 409 taken', { code: 409 }],
    ]);
  });
});

describe('action catalog', () => {
  it('gives the attributes of a catalogued action', () => {
    expect(actionAttributes('nav.people')).toEqual({
      'data-action': 'nav.people',
      'data-testid': 'nav-people',
      'aria-label': 'People',
      title: 'View contacts and friend requests',
    });
  });

  it.each([
    ['refresh', 'Refresh '],
    ['contact.block.now', 'Now contact block'],
  ])('derives a label for an unknown id %j', (id, label) => {
    expect(actionInfo(id)).toEqual({ label });
    expect(actionAttributes(id).title).toBeUndefined();
  });
});

describe('developer mode', () => {
  it.each([['1', true], ['true', false], [null, false]])('stored %j reads as %j', (stored, on) => {
    if (stored !== null) localStorage.setItem('velk.devMode', stored);
    reloadDevModeForTests();
    expect(getDevMode()).toBe(on);
  });

  it('setDevMode stores 1 and 0', () => {
    setDevMode(true);
    expect(localStorage.getItem('velk.devMode')).toBe('1');
    setDevMode(false);
    expect(localStorage.getItem('velk.devMode')).toBe('0');
  });
});
