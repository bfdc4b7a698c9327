// Orders the answers of one refresh action: an answer to an older call that
// arrives after a newer call's answer is stale and must not overwrite it.
// Calls that read different things (the list, one document) are ordered per
// thing read: a newer call that did not read a document leaves the older
// call's read of it fresh.
export function latestOnly() {
  let issued = 0;
  const applied = new Map<string, number>();
  return {
    /** Numbers a call; pass the number to `fresh` when its answer arrives. */
    begin(): number {
      issued += 1;
      return issued;
    },
    /** Whether the call's answer for `key` is the newest yet; if so it counts as applied. */
    fresh(seq: number, key = ''): boolean {
      if (seq < (applied.get(key) ?? 0)) return false;
      applied.set(key, seq);
      return true;
    },
  };
}
