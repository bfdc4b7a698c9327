// Marks the platform on the document element for the layout and components.
export function setPlatformMarks(userAgent: string, platform: string, root: HTMLElement = document.documentElement): void {
  if (/iPhone|iPad|iPod|Android/i.test(userAgent)) return;
  const p = platform.toLowerCase();
  root.setAttribute('data-desktop', 'true');
  root.setAttribute('data-platform', p.includes('mac') ? 'darwin' : p.includes('linux') ? 'linux' : 'win32');
}
