// Orders the answers of one refresh action: an answer to an older call that
// arrives after a newer call's answer is stale and must not overwrite it.
export function latestOnly() {
  let issued = 0;
  let applied = 0;
  return {
    /** Numbers a call; pass the number to `fresh` when its answer arrives. */
    begin(): number {
      issued += 1;
      return issued;
    },
    fresh(seq: number): boolean {
      if (seq < applied) return false;
      applied = seq;
      return true;
    },
  };
}
