import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { shortAppId } from '../rpc/identifier';
import { appStore } from '../store/appStore';
import { uiStore } from '../store/uiStore';
import { ERR, id } from '../test/fakeBackend';
import { confirmYes, connect, own, OUTCOMES, show, toasts } from '../test/viewHarness';
import { AppDetail, AppsView } from './AppsView';

const notes = { wsid: id(20), name: 'Notes', admin: false, online: true, protocol: 'notes/1', identities: [id(1)], denied: false };
const admin = { wsid: id(21), name: 'Shell', admin: true, online: false, identities: [], denied: false };

function apps() {
  return connect({ contacts: [own(1, 'Ann'), own(2, 'Work')] })
    .answer('velk:app.list', { data: [notes, admin] })
    .answer('velk:app.getContacts', { data: { mode: 'all', contacts: [] } })
    .answer('velk:identity.get', { data: { contacts: [] } });
}

describe('apps view', () => {
  it('lists apps with status, admin badge and granted names', async () => {
    apps();
    show(<AppsView />);
    const row = await screen.findByTestId('app-row-Notes');
    expect(row.textContent).toBe('Notesnotes/1Ann');
    expect(screen.getByTestId('app-admin-Shell')).toBeTruthy();
    expect(screen.getByTestId('app-row-Shell').textContent).toBe('Shell');
  });

  it.each(OUTCOMES)('a contact visibility change that ends in $name is kept only on success', async ({ answer, ok }) => {
    const link = apps().answer('velk:app.setContacts', answer(true));
    show(<AppsView />);
    await screen.findByTestId('app-row-Notes');
    show(<AppDetail wsid={id(20)} />);
    const select = await screen.findByLabelText('Contact visibility for Ann') as HTMLSelectElement;
    expect(select.value).toBe('all');
    await act(async () => { fireEvent.change(select, { target: { value: 'none' } }); });
    expect(link.calls.find((c) => c.op === 'app.setContacts')?.args[2]).toEqual({ mode: 'none', contacts: [] });
    expect(select.value).toBe(ok ? 'none' : 'all');
    expect(toasts().some((t) => t.startsWith('error:'))).toBe(!ok);
  });

  it.each(OUTCOMES.filter((o) => o.name !== 'false'))('a create that ends in $name keeps the typed alias unless it worked', async ({ answer, ok }) => {
    apps().answer('identity.create', answer({ uid: id(3), hash: id(3) }));
    show(<AppsView />);
    await screen.findByTestId('app-row-Notes');
    show(<AppDetail wsid={id(20)} />);
    fireEvent.click(await screen.findByText('Create new identity'));
    fireEvent.change(screen.getByLabelText('Name for the new identity'), { target: { value: 'Alt' } });
    await act(async () => { fireEvent.click(screen.getByText('Create')); });
    expect(screen.queryByLabelText('Name for the new identity') === null).toBe(ok);
    if (!ok) expect((screen.getByLabelText('Name for the new identity') as HTMLInputElement).value).toBe('Alt');
  });

  it('granting sets "all contacts" and refreshes; a refused grant is reported', async () => {
    const link = apps().answer('velk:app.grantIdentity', { err: ERR }, { data: true }).answer('velk:app.setContacts', { data: true });
    show(<AppsView />);
    await screen.findByTestId('app-row-Notes');
    show(<AppDetail wsid={id(20)} />);
    const grant = await screen.findByTestId('app-grant-identity');
    await act(async () => { fireEvent.click(grant); });
    expect(link.calls.some((c) => c.op === 'app.setContacts')).toBe(false);
    expect(toasts()[0]).toMatch(/^error: Grant failed/);
    await act(async () => { fireEvent.click(grant); });
    expect(link.calls.find((c) => c.op === 'app.setContacts')?.args[2]).toEqual({ mode: 'all', contacts: [] });
  });

  it('an open panel whose app is removed elsewhere says so once the list is read again', async () => {
    const link = apps();
    show(<AppsView />);
    await screen.findByTestId('app-row-Notes');
    show(<AppDetail wsid={id(20)} />);
    await screen.findByTestId('app-remove-Notes');
    link.answer('velk:app.list', { data: [admin] });
    await act(async () => { await appStore.getState().apps.refresh(); });
    const panel = screen.getByTestId('app-detail');
    expect(panel.textContent).toBe('This app is no longer registered.');
    expect(panel.querySelector('button')).toBeNull();
  });

  it('two apps of one name are told apart by their app id in the panel and when asked to remove one', async () => {
    const twin = { ...notes, wsid: id(22), identities: [] };
    connect({ contacts: [own(1, 'Ann')] })
      .answer('velk:app.list', { data: [notes, twin] })
      .answer('velk:app.getContacts', { data: { mode: 'all', contacts: [] } })
      .answer('velk:identity.get', { data: { contacts: [] } });
    show(<AppsView />);
    await screen.findAllByTestId('app-row-Notes');
    show(<AppDetail wsid={id(22)} />);
    const panel = await screen.findByTestId('app-detail');
    expect(panel.textContent).toContain(shortAppId(id(22)));
    expect(panel.textContent).not.toContain(shortAppId(id(20)));
    await act(async () => { fireEvent.click(screen.getByTestId('app-remove-Notes')); });
    const asked = uiStore.getState().confirm.current?.message ?? '';
    expect(asked).toContain(shortAppId(id(22)));
    expect(asked).not.toContain(shortAppId(id(20)));
    act(() => uiStore.getState().confirm._resolve(false));
  });

  it('removing asks first and keeps the panel when the core refuses', async () => {
    const link = apps().answer('velk:app.remove', { err: ERR });
    show(<AppsView />);
    await screen.findByTestId('app-row-Notes');
    act(() => uiStore.getState().aside.push(<AppDetail wsid={id(20)} />));
    show(<>{uiStore.getState().aside.stack[0]}</>);
    await act(async () => { fireEvent.click(screen.getByTestId('app-remove-Notes')); });
    await act(async () => confirmYes());
    await waitFor(() => expect(link.calls.some((c) => c.op === 'app.remove')).toBe(true));
    await waitFor(() => expect(toasts()).toEqual(['error: Failed to remove app: boom']));
    expect(uiStore.getState().aside.stack).toHaveLength(1);
  });
});
