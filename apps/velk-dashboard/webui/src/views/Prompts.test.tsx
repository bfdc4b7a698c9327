import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { encode } from 'cbor2';
import { describe, expect, it, vi } from 'vitest';
import { AdminFocusBanner } from '../components/AdminFocusBanner';
import { appStore } from '../store/appStore';
import { NAME_TOO_LONG } from '../store/names';
import { uiStore } from '../store/uiStore';
import { ERR, hex, id } from '../test/fakeBackend';
import { NAME_CASES } from '../test/nameCases';
import { connect, own, OUTCOMES, show, toasts } from '../test/viewHarness';
import { encodeInvite } from './invite';
import { JOIN_PASTE_ERRORS, JoinDeviceFlow } from './JoinDeviceFlow';
import { AdminRequestModal, adminRequestTag, AppApprovalModal, appApprovalTag, RequestPrompt } from './Prompts';

const contactReq = { hash: id(30), luid: id(1), ruid: id(5), kind: 'contact', status: 'pending', name: 'Bob' };
const joinReq = { hash: id(31), luid: id(1), ruid: id(6), kind: 'join', status: 'pending', device: 'Phone', fingerprint: 'ABCD-EFGH' };

describe('request prompt', () => {
  const withRequests = (rows: unknown[]) => connect({ contacts: [own(1, 'Ann')], contactRequest: { ...appStore.getState().contactRequest, list: rows as never } })
    .answer('request.list', { data: rows }).answer('velk:identity.list', { data: [] });

  it('shows a join request before a contact request, with its check code; Later defers it', () => {
    withRequests([contactReq, joinReq]);
    show(<RequestPrompt />);
    expect(screen.getByTestId('join-request').textContent).toContain('Phone wants to sign in as Ann.');
    expect(screen.getByTestId('join-request-fingerprint').textContent).toContain('ABCD-EFGH');
    fireEvent.click(screen.getByTestId('request-later'));
    expect(screen.getByTestId('contact-request').textContent).toContain('Bob wants to connect with Ann.');
    fireEvent.click(screen.getByTestId('request-later'));
    expect(screen.queryByRole('dialog', { hidden: true })).toBeNull();
  });

  it.each([
    ['the code the core gives', 'WXYZ-2345', 'WXYZ-2345'],
    ['"(unknown)" without one', undefined, '(unknown)'],
  ])('shows a contact request with its check code: %s', (_name, fingerprint, shown) => {
    withRequests([{ ...contactReq, fingerprint }]);
    show(<RequestPrompt />);
    const prompt = screen.getByTestId('contact-request');
    expect(prompt.textContent).toContain('Bob wants to connect with Ann.');
    expect(screen.getByTestId('contact-request-fingerprint').textContent).toContain(shown);
    expect(prompt.textContent).toContain('Accept only if they match');
  });

  it('on the desktop, where the dialog is not modal, Escape defers the shown request', () => {
    document.documentElement.setAttribute('data-desktop', 'true');
    const link = withRequests([contactReq, joinReq]);
    show(<RequestPrompt />);
    fireEvent.keyDown(screen.getByTestId('join-request-accept'), { key: 'Escape' });
    expect(screen.getByTestId('contact-request').textContent).toContain('Bob wants to connect with Ann.');
    fireEvent.keyDown(screen.getByTestId('contact-request'), { key: 'Escape' });
    expect(screen.queryByRole('dialog', { hidden: true })).toBeNull();
    expect(link.ops().filter((op) => op.startsWith('request.'))).toEqual([]);
  });

  it.each(OUTCOMES)('an accept that ends in $name toasts only on success', async ({ answer, ok }) => {
    const link = withRequests([contactReq]).answer('request.accept', answer(true));
    show(<RequestPrompt />);
    await act(async () => { fireEvent.click(screen.getByTestId('contact-request-accept')); });
    expect(link.calls.find((c) => c.op === 'request.accept')).toBeTruthy();
    await waitFor(() => expect(toasts()).toHaveLength(1));
    expect(toasts()[0]).toMatch(ok ? /^success: Bob added to your contacts$/ : /^error: Could not accept the request/);
  });
});

describe('request prompt while every other device of the identity refuses this one', () => {
  it('accepting a device that asks to join asks first; a contact request does not', async () => {
    const link = connect({
      contacts: [own(1, 'Ann', { refusedByOwnDevices: true })],
      contactRequest: { ...appStore.getState().contactRequest, list: [joinReq] as never },
    }).answer('request.list', { data: [joinReq] }).answer('velk:identity.list', { data: [] }).answer('request.accept', { data: true });
    show(<RequestPrompt />);
    fireEvent.click(screen.getByTestId('join-request-accept'));
    const question = await screen.findByTestId('confirm-dialog');
    expect(question.textContent).toContain('Your other devices are refusing this device. If it was removed from Ann, delete the identity here.');
    await act(async () => { fireEvent.click(screen.getByTestId('confirm-cancel')); });
    expect(link.ops()).not.toContain('request.accept');
    fireEvent.click(screen.getByTestId('join-request-accept'));
    await act(async () => { fireEvent.click(await screen.findByTestId('confirm-confirm')); });
    await waitFor(() => expect(link.ops()).toContain('request.accept'));

    act(() => appStore.setState({ contactRequest: { ...appStore.getState().contactRequest, list: [contactReq] as never } }));
    await act(async () => { fireEvent.click(screen.getByTestId('contact-request-accept')); });
    expect(screen.queryByTestId('confirm-dialog')).toBeNull();
    expect(link.calls.filter((c) => c.op === 'request.accept')).toHaveLength(2);
  });
});

describe('join flow nearby', () => {
  it('tells two devices of one identity apart by their check codes', () => {
    connect({
      joinIdentity: { ...appStore.getState().joinIdentity, status: 'searching' },
      discovery: { ...appStore.getState().discovery, local: { ...appStore.getState().discovery.local, list: [
        { type: 'local', name: 'Ann', ruid: id(1), rhid: id(7), fingerprint: 'AAAA-BBBB' },
        { type: 'local', name: 'Ann', ruid: id(1), rhid: id(8), fingerprint: 'CCCC-DDDD' },
      ] } },
    }).answer('directory.status', { data: { connected: false } });
    show(<JoinDeviceFlow />);
    expect(screen.getAllByTestId('join-nearby-identity').map((b) => b.textContent)).toEqual(['AnnAAAA-BBBB', 'AnnCCCC-DDDD']);
  });
});

describe('app approval prompt', () => {
  it.each([['Allow', 'app-approve', 'app.approve'], ['Deny', 'app-deny', 'app.deny']])('%s answers once and closes', async (_n, testid, op) => {
    const link = connect().answer(`velk:${op}`, { data: true }).answer('velk:app.pending', { data: [] }).answer('velk:app.list', { data: [] });
    const app = { appId: id(20), name: 'Notes', protocols: [], admin: true };
    act(() => uiStore.getState().modal.open(<AppApprovalModal app={app} />, { tag: `app-approval-${hex(20)}` }));
    show(<></>);
    expect(screen.getByTestId('app-approval').textContent).toContain('A new app on this device asks to use Velk. App id');
    expect(screen.getByTestId('app-approval').textContent).toContain('It asks for admin');
    await act(async () => { fireEvent.click(screen.getByTestId(testid)); fireEvent.click(screen.getByTestId(testid)); });
    expect(link.calls.filter((c) => c.op === op)).toHaveLength(1);
    expect(uiStore.getState().modal.stack).toHaveLength(0);
  });
});

describe('admin request prompt', () => {
  const request = { id: 3, appId: id(20), requestType: 'identity', appName: 'Notes', access: { contacts: 'all' } };

  it('grants the picked identity with all contacts and answers the app', async () => {
    const link = connect({ contacts: [own(1, 'Ann')] })
      .answer('velk:app.grantIdentity', { data: true }).answer('velk:app.setContacts', { data: true }).answer('velk:admin.response', { data: true });
    act(() => appStore.getState().adminRequest.handleRequest(request));
    act(() => uiStore.getState().modal.open(<AdminRequestModal request={request} />, { tag: adminRequestTag(request) }));
    show(<></>);
    expect(screen.getByTestId('admin-request').textContent).toContain('Notes will use this identity and see all its contacts.');
    fireEvent.click(screen.getByTestId('opt-existing'));
    await act(async () => { fireEvent.click(screen.getByTestId('admin-request-identity')); });
    expect(link.ops()).toEqual(['velk:app.grantIdentity', 'velk:app.setContacts', 'velk:admin.response']);
    expect(link.calls[1].args[2]).toEqual({ mode: 'all', contacts: [] });
    expect(uiStore.getState().modal.stack).toHaveLength(0);
  });

  it.each(NAME_CASES)('"I\'m new here" takes a name of %s only within the limit', async (_n, name, sent) => {
    const link = connect().answer('identity.create', { data: { uid: id(5), hash: id(5) } }).answer('velk:identity.list', { data: [] });
    act(() => appStore.getState().adminRequest.handleRequest(request));
    act(() => uiStore.getState().modal.open(<AdminRequestModal request={request} />, { tag: adminRequestTag(request) }));
    show(<></>);
    fireEvent.click(screen.getByTestId('opt-create'));
    fireEvent.change(screen.getByLabelText('Your name'), { target: { value: name } });
    expect(screen.queryByTestId('name-too-long')?.textContent ?? null).toBe(sent ? null : NAME_TOO_LONG);
    expect((screen.getByText('Create & continue') as HTMLButtonElement).disabled).toBe(!sent);
    await act(async () => { fireEvent.submit(screen.getByLabelText('Your name')); });
    expect(link.calls.some((c) => c.op === 'identity.create')).toBe(sent);
  });

  it('Cancel refuses with "User cancelled"', async () => {
    const link = connect().answer('velk:admin.response', { data: true });
    act(() => appStore.getState().adminRequest.handleRequest(request));
    act(() => uiStore.getState().modal.open(<AdminRequestModal request={request} />, { tag: adminRequestTag(request) }));
    show(<></>);
    expect(screen.queryByTestId('opt-existing')).toBeNull();
    await act(async () => { fireEvent.click(screen.getByText('Cancel')); });
    expect(link.calls.find((c) => c.op === 'admin.response')?.args).toEqual([3, false, 'User cancelled']);
  });
});

// Two apps may give the same name; the owner tells them apart by their ids
// wherever a decision about one is asked for.
describe('two apps of one name', () => {
  const twins = [20, 21];
  // The text of each prompt in turn, opened alone on the modal stack.
  const shownFor = (open: (n: number) => string, testid: string) => {
    show(<></>);
    return twins.map((n) => {
      const tag = open(n);
      const text = screen.getByTestId(testid).textContent ?? '';
      act(() => uiStore.getState().modal.closeTag(tag));
      return text;
    });
  };
  const expectTold = (texts: string[]) => {
    expect(texts[0]).toContain(`App id ${hex(20).slice(0, 16)}…`);
    expect(texts[1]).toContain(`App id ${hex(21).slice(0, 16)}…`);
    expect(texts[1]).not.toContain(hex(20).slice(0, 16));
  };

  it('the approval prompt shows each app\'s own id', () => {
    connect();
    expectTold(shownFor((n) => {
      const app = { appId: id(n), name: 'Notes', protocols: [], admin: false };
      act(() => uiStore.getState().modal.open(<AppApprovalModal app={app} />, { tag: appApprovalTag(app) }));
      return appApprovalTag(app);
    }, 'app-approval'));
  });

  it('the banner of a request that brought the owner to an identity shows the app\'s id', () => {
    connect();
    expectTold(twins.map((n) => {
      const focus = { requestId: n, appId: id(n), appName: 'Notes', kind: 'manage' as const, uid: hex(1) };
      const { unmount } = render(<AdminFocusBanner focus={focus} row={null} joinCode={null} countdown={null}
        onAddContact={() => undefined} onShowCode={() => undefined} />);
      const text = screen.getByTestId('admin-focus-banner').textContent ?? '';
      unmount();
      return text;
    }));
  });

  it.each([
    ['an identity request', 'identity', 'admin-request'],
    ['a request of a type the page does not know', 'relay', 'admin-request-unknown'],
  ])('the admin request prompt shows the asking app\'s id: %s', (_n, requestType, testid) => {
    connect();
    expectTold(shownFor((n) => {
      const request = { id: n, appId: id(n).bytes, requestType, appName: 'Notes' };
      act(() => uiStore.getState().modal.open(<AdminRequestModal request={request} />, { tag: adminRequestTag(request) }));
      return adminRequestTag(request);
    }, testid));
  });
});

describe('join flow', () => {
  const cert = encode({ data: encode({ hosts: [{ transports: ['tcp://127.0.0.1:1'] }] }) });
  const joinFlow = () => {
    const link = connect({ joinIdentity: { ...appStore.getState().joinIdentity, status: 'searching' } })
      .answer('directory.status', { data: { connected: false } });
    show(<JoinDeviceFlow />);
    return link;
  };

  it.each([
    ['not a code', 'nope', JOIN_PASTE_ERRORS.invalid],
    ['a contact invite', encodeInvite({ kind: 'contact', name: 'Ann', uid: id(1).bytes, cert }), JOIN_PASTE_ERRORS.contact],
    ['a code without address', encodeInvite({ kind: 'join', name: 'Ann', uid: id(1).bytes, cert: encode({ data: encode({}) }) }), JOIN_PASTE_ERRORS.noTransport],
  ])('refuses %s', async (_n, text, message) => {
    joinFlow();
    fireEvent.change(screen.getByTestId('join-bundle-paste'), { target: { value: text } });
    expect(screen.getByRole('alert').textContent).toBe(message);
    expect(await screen.findByText('Directory service not reachable from this device.')).toBeTruthy();
  });

  it.each([
    ['the Linux desktop, which cannot scan', () => {
      document.documentElement.setAttribute('data-desktop', 'true');
      document.documentElement.setAttribute('data-platform', 'linux');
    }, false, 'No device heard on this network — the other device shows up here when both are on the same network. Or paste its code above (this device can\'t scan QR codes), or search the directory below (works across networks).'],
    ['a page with a camera', () => {
      Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia: () => undefined }, configurable: true });
    }, true, 'No device heard on this network — the other device shows up here when both are on the same network. Or scan its code above, or search the directory below (works across networks).'],
  ])('with nobody nearby, on %s, points to the code it can take', (_n, setUp, scanButton, note) => {
    setUp();
    try {
      joinFlow();
      expect(screen.getByText(/^No device heard on this network/).textContent).toBe(note);
      expect(screen.queryByTestId('join-scan-qr') !== null).toBe(scanButton);
    } finally {
      document.documentElement.removeAttribute('data-desktop');
      document.documentElement.removeAttribute('data-platform');
      Object.defineProperty(navigator, 'mediaDevices', { value: undefined, configurable: true });
    }
  });

  it('takes only six digits before it joins', () => {
    joinFlow();
    fireEvent.change(screen.getByTestId('join-bundle-paste'), { target: { value: encodeInvite({ kind: 'join', name: 'Ann', uid: id(1).bytes, cert }) } });
    const input = screen.getByTestId('join-code-input') as HTMLInputElement;
    fireEvent.change(input, { target: { value: '12a34' } });
    expect(input.value).toBe('1234');
    expect((screen.getByTestId('join-send') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(input, { target: { value: '1234567' } });
    expect(input.value).toBe('123456');
    expect((screen.getByTestId('join-send') as HTMLButtonElement).disabled).toBe(false);
  });

  it('sends a join text that carries its code at once, to the identity it names', () => {
    const sendRequestToCert = vi.fn(async () => ({ ok: true as const, value: undefined }));
    connect({ joinIdentity: { ...appStore.getState().joinIdentity, status: 'searching', sendRequestToCert } })
      .answer('directory.status', { data: { connected: false } });
    show(<JoinDeviceFlow />);
    fireEvent.change(screen.getByTestId('join-bundle-paste'),
      { target: { value: encodeInvite({ kind: 'join', name: 'Ann', uid: id(1).bytes, cert, code: '654321' }) } });
    expect(sendRequestToCert).toHaveBeenCalledTimes(1);
    const [target, sentCert, code] = sendRequestToCert.mock.calls[0] as unknown as [{ name: string; ruid: unknown }, Uint8Array, string];
    expect(target.name).toBe('Ann');
    expect(String(target.ruid)).toBe(hex(1));
    expect(sentCert).toEqual(cert);
    expect(code).toBe('654321');
  });

  it('shows the error of a failed join with Try Again', () => {
    connect({ joinIdentity: { ...appStore.getState().joinIdentity, status: 'error', error: 'Failed to send join request' } }).answer('directory.status', { err: ERR });
    show(<JoinDeviceFlow />);
    expect(screen.getByRole('alert').textContent).toBe('Failed to send join request');
    expect(screen.getByTestId('join-retry-button')).toBeTruthy();
  });

  it('joins a directory entry with its certificate as plain CBOR bytes', async () => {
    const sendRequestToCert = vi.fn(async () => ({ ok: true as const, value: undefined }));
    const entryCert = { data: id(7), n: 1 };
    connect({ joinIdentity: { ...appStore.getState().joinIdentity, status: 'searching', sendRequestToCert } })
      .answer('directory.status', { data: { connected: true } })
      .answer('directory.find', { data: [{ uid: id(1), name: 'Ann', cert: entryCert }] });
    show(<JoinDeviceFlow />);
    fireEvent.change(screen.getByTestId('join-directory-query'), { target: { value: 'Ann' } });
    await act(async () => { fireEvent.click(screen.getByTestId('join-directory-search')); });
    fireEvent.click(await screen.findByTestId('join-directory-identity'));
    fireEvent.change(screen.getByTestId('join-code-input'), { target: { value: '123456' } });
    fireEvent.click(screen.getByTestId('join-send'));
    const [target, cert, code] = sendRequestToCert.mock.calls[0] as unknown as [{ name: string }, Uint8Array, string];
    expect(target.name).toBe('Ann');
    expect(cert).toEqual(encode({ data: id(7).bytes, n: 1 }));
    expect(code).toBe('123456');
  });
});
