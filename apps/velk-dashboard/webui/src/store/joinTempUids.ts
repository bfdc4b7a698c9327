// Browser storage of the temporary identities a join created, so a later
// page (after a reload) can clean them up and never takes one for the owner's.
const KEY = 'velk.joinTempUids';

export function loadJoinTempUids(): string[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(KEY) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function saveJoinTempUids(list: string[]): void {
  try {
    localStorage.setItem(KEY, JSON.stringify(list));
  } catch {
    // storage may be unavailable; the next join start tries again
  }
}
