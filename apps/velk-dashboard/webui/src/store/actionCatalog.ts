// Named UI actions and the attributes every control bound to one carries.

export interface ActionInfo {
  label: string;
  description?: string;
  shortcut?: string;
  category?: string;
}

const entry = (label: string, description: string, category: string, shortcut?: string): ActionInfo =>
  shortcut ? { label, description, shortcut, category } : { label, description, category };

export const actionCatalog: Record<string, ActionInfo> = {
  'nav.people': entry('People', 'View contacts and friend requests', 'Navigation', 'g p'),
  'nav.settings': entry('Settings', 'App settings and preferences', 'Navigation', 'g s'),
  'nav.apps': entry('Apps', 'Manage app permissions', 'Navigation', 'g a'),
  'contact.add': entry('Add Contact', 'Add to contact book', 'Contact'),
  'contact.view': entry('View Contact', 'View contact details', 'Contact'),
  'contact.sendRequest': entry('Send Friend Request', 'Send a friend request to this person', 'Contact'),
  'contact.acceptRequest': entry('Accept Request', 'Accept friend request', 'Contact'),
  'contact.declineRequest': entry('Decline Request', 'Decline friend request', 'Contact'),
  'contact.remove': entry('Remove Contact', 'Remove this contact from your contact list', 'Contact'),
  'directory.publish': entry('Publish', 'Publish your identity to the global directory', 'Directory'),
  'directory.unpublish': entry('Unpublish', 'Remove your identity from the global directory', 'Directory'),
  'directory.search': entry('Search Directory', 'Search for people in the global directory', 'Directory'),
  'settings.refresh': entry('Refresh', 'Refresh data', 'Settings'),
  'settings.relay.add': entry('Add Relay', 'Add a relay server', 'Settings'),
  'settings.relay.remove': entry('Remove Relay', 'Remove a relay server', 'Settings'),
  'settings.theme.system': entry('System Theme', 'Follow system theme preference', 'Settings'),
  'settings.theme.light': entry('Light Theme', 'Use light theme', 'Settings'),
  'settings.theme.dark': entry('Dark Theme', 'Use dark theme', 'Settings'),
  'settings.disconnect': entry('Disconnect', 'Disconnect from a peer', 'Settings'),
  'identity.create': entry('Create Identity', 'Create a new identity document', 'Identity'),
  'identity.addSigner': entry('Add Signer', 'Add a device/signer to this identity', 'Identity'),
  'identity.removeSigner': entry('Remove Signer', 'Remove a device/signer from this identity', 'Identity'),
  'app.search': entry('Search', 'Search contacts', 'App', '/'),
  'app.inspect': entry('Inspect Document', 'View raw document data (debug)', 'Debug'),
  'file.upload': entry('Upload File', 'Attach a file', 'File'),
  'file.view': entry('View Image', 'Open image viewer', 'File'),
  'form.submit': entry('Submit', 'Submit form', 'Form', 'Ctrl+Enter'),
  'form.cancel': entry('Cancel', 'Close without saving', 'Form', 'Escape'),
};

export function actionInfo(id: string): ActionInfo {
  const known = actionCatalog[id];
  if (known) return known;
  const pieces = id.split('.');
  const last = pieces[pieces.length - 1];
  const label = `${last.charAt(0).toUpperCase()}${last.slice(1)} ${pieces.slice(0, -1).join(' ')}`;
  return { label };
}

export interface ActionAttributes {
  'data-action': string;
  'data-testid': string;
  'aria-label': string;
  title?: string;
}

export function actionAttributes(id: string): ActionAttributes {
  const info = actionInfo(id);
  const attrs: ActionAttributes = {
    'data-action': id,
    'data-testid': id.replaceAll('.', '-'),
    'aria-label': info.label,
  };
  if (info.description) attrs.title = info.description;
  return attrs;
}
