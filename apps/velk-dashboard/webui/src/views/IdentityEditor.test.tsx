import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { toHex } from '../rpc/identifier';
import { appStore } from '../store/appStore';
import { hex, id } from '../test/fakeBackend';
import { connect, devMode, OUTCOMES, show } from '../test/viewHarness';
import { IdentityEditor } from './IdentityEditor';

const identity = (name: string) => ({
  hash: hex(1), name,
  signers: [{ signerId: hex(10), name: 'laptop' }, { signerId: hex(11), name: 'phone', deviceClass: 'phone' }],
  hosts: [{ hostId: hex(7), name: 'desk', transports: ['tcp://127.0.0.1:1'] }, { hostId: hex(8), public: true }],
});

function editor(name = 'Ann') {
  const link = connect().answer('identity.get', { data: identity(name) }).answer('velk:host.get', { data: { hid: id(7) } });
  show(<IdentityEditor identityHash={hex(1)} />);
  return link;
}

const signal = () => act(() => appStore.getState().document.change());

describe('identity editor', () => {
  it('keeps the name being typed when a document change arrives, without reloading the panel away', async () => {
    const link = editor();
    fireEvent.click(await screen.findByTestId('identity-edit-button'));
    const input = screen.getByTestId('identity-edit-name') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'Annie' } });
    link.answer('identity.get', { data: identity('Changed elsewhere') });
    await signal();
    await waitFor(() => expect(link.calls.filter((c) => c.op === 'identity.get')).toHaveLength(2));
    expect(screen.getByTestId('identity-edit-name')).toBe(input);
    expect(input.value).toBe('Annie');
    expect(screen.queryByText('Loading identity...')).toBeNull();
  });

  it.each(OUTCOMES.filter((o) => o.name !== 'false'))('a rename that ends in $name', async ({ answer, ok }) => {
    const link = editor();
    link.answer('document.edit', answer(true));
    fireEvent.click(await screen.findByTestId('identity-edit-button'));
    fireEvent.change(screen.getByTestId('identity-edit-name'), { target: { value: 'Annie' } });
    await act(async () => { fireEvent.click(screen.getByTestId('identity-save-button')); });
    expect(link.calls.find((c) => c.op === 'document.edit')?.args[2]).toEqual({ $set: { name: 'Annie' } });
    expect(screen.queryByTestId('identity-edit-name') === null).toBe(ok);
    expect(screen.queryByRole('alert')?.textContent ?? null).toBe(ok ? null : 'boom');
  });

  it('saving an unchanged name sends nothing and closes the input', async () => {
    const link = editor();
    fireEvent.click(await screen.findByTestId('identity-edit-button'));
    await act(async () => { fireEvent.click(screen.getByTestId('identity-save-button')); });
    expect(link.calls.some((c) => c.op === 'document.edit')).toBe(false);
    expect(screen.queryByTestId('identity-edit-name')).toBeNull();
  });

  it.each(OUTCOMES)('delete through the core\'s identity.remove that ends in $name', async ({ answer, ok }) => {
    const link = editor();
    link.answer('velk:identity.remove', answer(true));
    fireEvent.click(await screen.findByTestId('identity-editor-delete'));
    await act(async () => { fireEvent.click(screen.getByText('Yes')); });
    expect(toHex(link.calls.find((c) => c.op === 'identity.remove')?.args[0] as string)).toBe(hex(1));
    expect(link.calls.some((c) => c.op === 'identity.delete')).toBe(false);
    expect(screen.queryByRole('alert') === null).toBe(ok);
  });

  it('in developer mode lists hosts and signers, offers no signer removal, and toggles a host public', async () => {
    devMode(true);
    const link = editor();
    link.answer('document.edit', { data: true });
    await screen.findByTestId('identity-editor');
    expect(screen.getAllByTestId('editor-host').map((h) => h.textContent)).toEqual([
      expect.stringContaining('deskThis host'), expect.stringContaining('(unnamed)'),
    ]);
    fireEvent.click(screen.getByText('Signers (2)'));
    expect(screen.getByText('phone')).toBeTruthy();
    expect(screen.queryByTitle('Remove signer')).toBeNull();
    await act(async () => { fireEvent.click(screen.getAllByTitle(/Click to/)[1]); });
    expect(link.calls.find((c) => c.op === 'document.edit')?.args[2]).toEqual({ $unset: { 'hosts.$.public': '' } });
    expect(screen.getAllByTitle(/Click to/)[1].textContent).toContain('Hidden');
    devMode(false);
  });

  it('outside developer mode shows neither hosts, signers nor the inspector', async () => {
    devMode(false);
    editor();
    await screen.findByTestId('identity-editor');
    expect(screen.queryByTestId('editor-host')).toBeNull();
    expect(screen.queryByTestId('identity-inspect')).toBeNull();
    expect(screen.getByText('2 signers')).toBeTruthy();
  });
});
