/*
 * Decides which of two connections to the same remote host stays when a new one is established.
 * velk_duplicate_judge compares plain facts and changes nothing; velk_resolve_duplicates runs it
 * against each other connection in the pool and closes the loser.
 */
#include "velk/core/duplicate_rule.h"

#include <cstring>

#include "velk/core/core.h"

velk_duplicate_verdict velk_duplicate_judge(const velk_connection_facts& fresh,
                                            const velk_connection_facts& existing,
                                            const velk_id32& own_host_id) {
  // All four ids must match, so links to two hosts of one identity stay side by side.
  if (!existing.connected || existing.contact_request || existing.luid != fresh.luid ||
      existing.ruid != fresh.ruid || existing.rhid != fresh.rhid || existing.rsid != fresh.rsid) {
    return velk_duplicate_verdict::not_a_duplicate;
  }
  // The lower transport value wins, whichever link is older.
  if (fresh.transport < existing.transport) return velk_duplicate_verdict::close_new;
  if (existing.transport < fresh.transport) return velk_duplicate_verdict::close_existing;
  if (fresh.outgoing == existing.outgoing) return velk_duplicate_verdict::close_new;
  // One side dialled, the other accepted: both hosts keep the connection
  // dialled by the host with the smaller id.
  bool own_smaller = memcmp(own_host_id.data(), fresh.rhid.data(), own_host_id.size()) < 0;
  // Say our id is 1 and theirs 5, and we dialled the new link: here true == true, there false ==
  // false, so both sides close the existing one.
  return fresh.outgoing == own_smaller ? velk_duplicate_verdict::close_existing
                                       : velk_duplicate_verdict::close_new;
}

bool velk_resolve_duplicates(velk_core* core, velk_connection* fresh) {
  velk_connection_pool& pool = *core->services.pool;
  velk_id32 own{};
  memcpy(own.data(), core->host_id, own.size());
  const velk_connection_facts fresh_facts = pool.facts(fresh);
  for (int i = 0; i < pool.size(); ++i) {
    velk_connection* existing = pool.at(i);
    if (existing == nullptr || existing == fresh) continue;
    switch (velk_duplicate_judge(fresh_facts, pool.facts(existing), own)) {
      case velk_duplicate_verdict::not_a_duplicate:
        break;
      case velk_duplicate_verdict::close_existing:
        pool.close(existing);
        break;
      case velk_duplicate_verdict::close_new:
        pool.close(fresh);
        // The fresh connection is closed now, so the caller must not use it further.
        return false;
    }
  }
  return true;
}
