import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { toHex } from '../rpc/identifier';
import { appStore } from '../store/appStore';
import { Deferred, ERR, flush, hex, id } from '../test/fakeBackend';
import { connect, devMode, OUTCOMES, show } from '../test/viewHarness';
import { checkCodeOf } from './checkCode';
import { NAME_TOO_LONG } from '../store/names';
import { NAME_CASES } from '../test/nameCases';
import { IdentityEditor } from './IdentityEditor';

type Permissions = { canModifyIdentity?: boolean; canRemoveSigners?: boolean };

const identity = (name: string, permissions: Permissions[] = [], signers = 2) => ({
  hash: hex(1), name,
  signers: [{ signerId: hex(10), name: 'laptop', permissions: permissions[0] }, { signerId: hex(11), name: 'phone', deviceClass: 'phone', permissions: permissions[1] }]
    .slice(0, signers),
  hosts: [{ hostId: hex(7), name: 'desk', transports: ['tcp://127.0.0.1:1'] }, { hostId: hex(8), public: true }],
});

/** An editor on this device, whose core signs as `signer` (none: it refuses). */
function editor(name = 'Ann', { signer, permissions, signers }: { signer?: number; permissions?: Permissions[]; signers?: number } = {}) {
  const link = connect().answer('identity.get', { data: identity(name, permissions, signers) }).answer('velk:host.get', { data: { hid: id(7) } })
    .answer('velk:identity.sign', signer === undefined ? { err: ERR } : { data: { uid: id(1), signerId: id(signer), sign: new Uint8Array(64) } });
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

  it.each(NAME_CASES)('the identity\'s name and a device\'s name with %s', async (_n, name, sent) => {
    devMode(true);
    const link = editor();
    link.answer('document.edit', { data: true });
    fireEvent.click(await screen.findByTestId('identity-edit-button'));
    fireEvent.change(screen.getByTestId('identity-edit-name'), { target: { value: name } });
    expect(screen.queryByTestId('name-too-long')?.textContent ?? null).toBe(sent ? null : NAME_TOO_LONG);
    await act(async () => { fireEvent.click(screen.getByTestId('identity-save-button')); });
    expect(link.calls.filter((c) => c.op === 'document.edit').map((c) => c.args[2])).toEqual(sent ? [{ $set: { name } }] : []);
    if (!sent) fireEvent.click(screen.getByText('Cancel'));

    fireEvent.click(screen.getAllByLabelText('Edit host name')[0]);
    fireEvent.change(screen.getByLabelText('Host name'), { target: { value: name } });
    expect(screen.queryByTestId('name-too-long')?.textContent ?? null).toBe(sent ? null : NAME_TOO_LONG);
    await act(async () => { fireEvent.keyDown(screen.getByLabelText('Host name'), { key: 'Enter' }); });
    expect(link.calls.filter((c) => c.op === 'document.edit').map((c) => c.args[2]).slice(sent ? 1 : 0))
      .toEqual(sent ? [{ $set: { 'hosts.$.name': name } }] : []);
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

  it('in developer mode lists hosts and signers, and toggles a host public', async () => {
    devMode(true);
    const link = editor();
    link.answer('document.edit', { data: true });
    await screen.findByTestId('identity-editor');
    expect(screen.getAllByTestId('editor-host').map((h) => h.textContent)).toEqual([
      expect.stringContaining('deskThis host'), expect.stringContaining('(unnamed)'),
    ]);
    fireEvent.click(screen.getByText('Signers (2)'));
    expect(screen.getByText('phone')).toBeTruthy();
    await act(async () => { fireEvent.click(screen.getAllByTitle(/Click to/)[1]); });
    expect(link.calls.find((c) => c.op === 'document.edit')?.args[2]).toEqual({ $unset: { 'hosts.$.public': '' } });
    expect(screen.getAllByTitle(/Click to/)[1].textContent).toContain('Hidden');
    devMode(false);
  });

  it('marks the signer that this device\'s core signs with as "This device"', async () => {
    devMode(true);
    const link = editor('Ann', { signer: 11 });
    await screen.findByTestId('identity-editor');
    fireEvent.click(screen.getByText('Signers (2)'));
    await waitFor(() => expect(screen.getAllByTestId('editor-signer').map((r) => r.textContent)).toEqual([
      expect.not.stringContaining('This device'), expect.stringContaining('phoneThis device'),
    ]));
    const sign = link.calls.find((c) => c.op === 'identity.sign')!;
    expect(toHex(sign.args[0] as string)).toBe(hex(1));
    expect(ArrayBuffer.isView(sign.args[1])).toBe(true);
    devMode(false);
  });

  it.each<[string, { signer?: number; permissions?: Permissions[] }, boolean]>([
    ['this device\'s signer may not modify', { signer: 11, permissions: [{}, { canModifyIdentity: false }] }, false],
    ['this device\'s signer may', { signer: 11, permissions: [{ canModifyIdentity: false }, { canModifyIdentity: true }] }, true],
    ['this device\'s signer carries no flags', { signer: 10, permissions: [{ canRemoveSigners: false }] }, true],
    ['only another signer may not', { signer: 10, permissions: [{}, { canModifyIdentity: false }] }, true],
    ['no signer of this device is found', { permissions: [{ canModifyIdentity: false }, { canModifyIdentity: false }] }, true],
  ])('editing controls when %s', async (_n, device, shown) => {
    devMode(true);
    const link = editor('Ann', device);
    await screen.findByTestId('identity-editor');
    // The rights follow the signer lookup, which may answer after the load.
    await waitFor(() => expect(link.calls.some((c) => c.op === 'identity.sign')).toBe(true));
    await act(flush);
    expect(screen.queryByTestId('identity-edit-button') !== null).toBe(shown);
    expect(screen.queryAllByTitle('Edit host name')).toHaveLength(shown ? 2 : 0);
    expect(screen.queryAllByTitle(/Click to/)).toHaveLength(shown ? 2 : 0);
    expect(screen.getAllByTestId('editor-host')).toHaveLength(2);
    expect(screen.getByTestId('identity-editor-delete')).toBeTruthy();
    devMode(false);
  });

  it.each<[string, { signer?: number; permissions?: Permissions[]; signers?: number }, boolean[]]>([
    ['this device signs as the laptop', { signer: 10 }, [false, true]],
    ['this device\'s signer may not remove signers', { signer: 10, permissions: [{ canRemoveSigners: false }, {}] }, [false, false]],
    ['only the other signer may not', { signer: 10, permissions: [{}, { canRemoveSigners: false }] }, [false, true]],
    ['the identity has one signer', { signers: 1 }, [false]],
    ['this device holds no signer of the identity', {}, [true, true]],
  ])('signer removal offered when %s', async (_n, device, offered) => {
    devMode(true);
    const link = editor('Ann', device);
    await screen.findByTestId('identity-editor');
    fireEvent.click(screen.getByText(/^Signers \(/));
    await waitFor(() => expect(link.calls.some((c) => c.op === 'identity.sign')).toBe(true));
    await act(flush);
    expect(screen.getAllByTestId('editor-signer').map((r) => within(r).queryByTitle('Remove signer') !== null)).toEqual(offered);
    devMode(false);
  });

  it('offers no removal before the core has said which signer is this device\'s', async () => {
    devMode(true);
    connect().answer('identity.get', { data: identity('Ann') }).answer('velk:host.get', { data: { hid: id(7) } })
      .answer('velk:identity.sign', 'never');
    show(<IdentityEditor identityHash={hex(1)} />);
    await screen.findByTestId('identity-editor');
    fireEvent.click(screen.getByText('Signers (2)'));
    expect(screen.queryByTitle('Remove signer')).toBeNull();
    devMode(false);
  });

  it.each([true, false])('removing another device\'s signer asks first, naming it; the edit succeeding: %s', async (ok) => {
    devMode(true);
    const link = editor('Ann', { signer: 10 });
    const reply = new Deferred();
    link.answer('document.edit', reply);
    await screen.findByTestId('identity-editor');
    fireEvent.click(screen.getByText('Signers (2)'));
    const phone = screen.getAllByTestId('editor-signer')[1];
    // Cancel ends the question without a call.
    fireEvent.click(await within(phone).findByTitle('Remove signer'));
    fireEvent.click(await screen.findByTestId('confirm-cancel'));
    await act(flush);
    expect(screen.queryByTestId('confirm-dialog')).toBeNull();
    expect(link.calls.some((c) => c.op === 'document.edit')).toBe(false);

    // The question names the device as the join showed it (name and check
    // code) and says what removal does not do.
    fireEvent.click(within(phone).getByTitle('Remove signer'));
    const question = await screen.findByTestId('confirm-dialog');
    expect(within(question).getByRole('heading').textContent).toBe('Remove phone from Ann?');
    const words = question.textContent ?? '';
    expect(words).toContain(`phone · check code ${checkCodeOf(hex(11))}`);
    expect(words).toContain('It is not told. If you still have it, delete the identity on it.');
    expect(words).toContain('it can still introduce itself as Ann to people who have never met your other devices');
    await act(async () => { fireEvent.click(within(question).getByTestId('confirm-confirm')); });
    expect((within(phone).getByTitle('Remove signer') as HTMLButtonElement).disabled).toBe(true);
    const edit = link.calls.find((c) => c.op === 'document.edit')!;
    expect(toHex(edit.args[0] as string)).toBe(hex(1));
    expect(toHex((edit.args[1] as { hash: string }).hash)).toBe(hex(1));
    const pulled = (edit.args[2] as { $pull: { signers: { signerId: string } } }).$pull.signers.signerId;
    expect(toHex(pulled)).toBe(hex(11));
    await act(async () => { if (ok) reply.resolveData(true); else reply.resolveError(ERR); });
    expect((within(phone).getByTitle('Remove signer') as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByRole('alert')?.textContent ?? null).toBe(ok ? null : 'boom');
    devMode(false);
  });

  it('names each signer\'s device as the join showed it: its name, else its own host\'s, and its check code', async () => {
    devMode(true);
    connect().answer('identity.get', { data: {
      hash: hex(1), name: 'Ann',
      // The first device's signer comes from the genesis, without a name.
      signers: [{ signerId: hex(10) }, { signerId: hex(11), name: 'vm' }, { signerId: hex(12) }],
      hosts: [{ hostId: hex(7), name: 'desk', signerId: hex(10) }, { hostId: hex(8), name: 'vm', signerId: hex(11) }],
    } }).answer('velk:host.get', { data: { hid: id(7) } })
      .answer('velk:identity.sign', { data: { uid: id(1), signerId: id(10), sign: new Uint8Array(64) } });
    show(<IdentityEditor identityHash={hex(1)} />);
    fireEvent.click(await screen.findByText('Signers (3)'));
    await waitFor(() => expect(screen.getAllByTestId('editor-signer').map((r) => r.textContent)).toEqual([
      'deskThis deviceCheck code BIFA-UCQK',
      'vmCheck code BMFQ-WCYL',
      `UnnamedCheck code ${checkCodeOf(hex(12))}`,
    ]));
    devMode(false);
  });

  it('a rename while every other device refuses this one asks first', async () => {
    const link = editor();
    act(() => appStore.setState({ contacts: [{ uid: id(1), name: 'Ann', privkey: true, refusedByOwnDevices: true }] }));
    link.answer('document.edit', { data: true });
    fireEvent.click(await screen.findByTestId('identity-edit-button'));
    fireEvent.change(screen.getByTestId('identity-edit-name'), { target: { value: 'Annie' } });
    fireEvent.click(screen.getByTestId('identity-save-button'));
    const question = await screen.findByTestId('confirm-dialog');
    expect(question.textContent).toContain('Your other devices are refusing this device. If it was removed from Ann, delete the identity here.');
    await act(async () => { fireEvent.click(within(question).getByTestId('confirm-cancel')); });
    expect(link.calls.some((c) => c.op === 'document.edit')).toBe(false);
    expect((screen.getByTestId('identity-edit-name') as HTMLInputElement).value).toBe('Annie');

    fireEvent.click(screen.getByTestId('identity-save-button'));
    await act(async () => { fireEvent.click(await screen.findByTestId('confirm-confirm')); });
    expect(link.calls.find((c) => c.op === 'document.edit')?.args[2]).toEqual({ $set: { name: 'Annie' } });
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
