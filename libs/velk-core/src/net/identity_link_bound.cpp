/*
 * Limits how many links one pair of local and remote identity may hold, and picks a link that can
 * be given up when the pool needs room. Both entry points scan the pool afresh and keep no state
 * between calls. They count the same links, those that are connected, not closing and not contact
 * requests, and they take age from the connection id, the lowest being the oldest.
 */
#include "velk/core/net/identity_link_bound.h"

#include <map>
#include <utility>

#include "velk/core/duplicate_rule.h"

namespace {

using pair_of_identities = std::pair<velk_id32, velk_id32>;  // local, remote

bool counted(const velk_connection_facts& f) { return f.connected && !f.closing && !f.contact_request; }

pair_of_identities pair_of(const velk_connection_facts& f) { return {f.luid, f.ruid}; }

// The oldest counted link of `pair` besides `besides`; cids only grow.
velk_connection* oldest_of(velk_connection_pool& pool, const pair_of_identities& pair,
                           const velk_connection* besides) {
  velk_connection* oldest = nullptr;
  uint32_t oldest_cid = 0;
  for (int i = 0; i < pool.size(); ++i) {
    velk_connection* c = pool.at(i);
    if (c == nullptr || c == besides) continue;
    velk_connection_facts f = pool.facts(c);
    if (!counted(f) || pair_of(f) != pair) continue;
    if (oldest == nullptr || f.cid < oldest_cid) {
      oldest = c;
      oldest_cid = f.cid;
    }
  }
  return oldest;
}

int count_of(velk_connection_pool& pool, const pair_of_identities& pair) {
  int n = 0;
  for (int i = 0; i < pool.size(); ++i) {
    velk_connection* c = pool.at(i);
    if (c == nullptr) continue;
    velk_connection_facts f = pool.facts(c);
    n += counted(f) && pair_of(f) == pair ? 1 : 0;
  }
  return n;
}

}  // namespace

// Closes the oldest links of the new link's pair until the limit is met, sparing the new link
// itself. With a limit of 3 and 5 counted links, n runs through 5 and 4 and two links are closed.
void velk_bound_identity_links(velk_connection_pool& pool, velk_connection* fresh) {
  const pair_of_identities pair = pair_of(pool.facts(fresh));
  for (int n = count_of(pool, pair); n > kVelkLinksPerPair; --n) {
    // Each round searches again, so a link just closed must no longer pass counted(), or the same
    // one would be picked twice.
    velk_connection* oldest = oldest_of(pool, pair, fresh);
    if (oldest == nullptr) return;
    pool.close(oldest);
  }
}

velk_connection* velk_link_to_give_up(velk_connection_pool& pool) {
  std::map<pair_of_identities, int> held;
  for (int i = 0; i < pool.size(); ++i) {
    velk_connection* c = pool.at(i);
    if (c == nullptr) continue;
    velk_connection_facts f = pool.facts(c);
    if (counted(f)) ++held[pair_of(f)];
  }
  const pair_of_identities* most = nullptr;
  int most_links = 0;
  for (const auto& [pair, links] : held) {
    // The strict comparison lets the first pair in map order win a tie. The pointer refers to a
    // key inside held, which is not changed after this loop.
    if (links > most_links) {
      most = &pair;
      most_links = links;
    }
  }
  // Who arrives is not known yet (a stranger's connection looks the same):
  // it may cost a pair a spare link, never its last one.
  return most_links < 2 ? nullptr : oldest_of(pool, *most, nullptr);
}
