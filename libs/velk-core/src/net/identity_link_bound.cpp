#include "velk/core/net/identity_link_bound.h"

#include <map>

#include "velk/core/duplicate_rule.h"

namespace {

bool counted(const velk_connection_facts& f) { return f.connected && !f.closing && !f.contact_request; }

// The oldest counted link of `ruid` besides `besides`; cids only grow.
velk_connection* oldest_of(velk_connection_pool& pool, const velk_id32& ruid, const velk_connection* besides) {
  velk_connection* oldest = nullptr;
  uint32_t oldest_cid = 0;
  for (int i = 0; i < pool.size(); ++i) {
    velk_connection* c = pool.at(i);
    if (c == nullptr || c == besides) continue;
    velk_connection_facts f = pool.facts(c);
    if (!counted(f) || f.ruid != ruid) continue;
    if (oldest == nullptr || f.cid < oldest_cid) {
      oldest = c;
      oldest_cid = f.cid;
    }
  }
  return oldest;
}

int count_of(velk_connection_pool& pool, const velk_id32& ruid) {
  int n = 0;
  for (int i = 0; i < pool.size(); ++i) {
    velk_connection* c = pool.at(i);
    if (c == nullptr) continue;
    velk_connection_facts f = pool.facts(c);
    n += counted(f) && f.ruid == ruid ? 1 : 0;
  }
  return n;
}

}  // namespace

void velk_bound_identity_links(velk_connection_pool& pool, velk_connection* fresh) {
  const velk_id32 ruid = pool.facts(fresh).ruid;
  for (int n = count_of(pool, ruid); n > kVelkLinksPerIdentity; --n) {
    velk_connection* oldest = oldest_of(pool, ruid, fresh);
    if (oldest == nullptr) return;
    pool.close(oldest);
  }
}

velk_connection* velk_link_to_give_up(velk_connection_pool& pool) {
  std::map<velk_id32, int> held;
  for (int i = 0; i < pool.size(); ++i) {
    velk_connection* c = pool.at(i);
    if (c == nullptr) continue;
    velk_connection_facts f = pool.facts(c);
    if (counted(f)) ++held[f.ruid];
  }
  const velk_id32* most = nullptr;
  int most_links = 0;
  for (const auto& [ruid, links] : held) {
    if (links > most_links) {
      most = &ruid;
      most_links = links;
    }
  }
  // Who arrives is not known yet (a stranger's connection looks the same):
  // it may cost an identity a spare link, never its last one.
  return most_links < 2 ? nullptr : oldest_of(pool, *most, nullptr);
}
