// Bounds on incoming links that carry only contact requests: per address,
// per key and in all, and how long a parked request holds its link.
#include <cstring>
#include <functional>
#include <utility>

#include "velk/core/clock.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"

namespace {

// A freed slot or a link already closing does not pass. The loops below that close links until a
// count falls under its bound end only because a closed link stops passing this test.
bool incoming_request_link(const velk_connection& c) {
  return c.contact_request && !c.outgoing && c.context_state != VELK_CTX_FREE &&
         c.context_state != VELK_CTX_CLOSING;
}

}  // namespace

// The link being admitted or parked goes in as besides, so it never counts against itself. Callers
// loop while the count is at or over the bound, which leaves at most bound - 1 others and room for
// exactly this one.
int velk_tcp_pool::count_request_links(const velk_connection* besides,
                                       const std::function<bool(const velk_connection&)>& pick) const {
  int n = 0;
  for (int i = 0; i < kVelkPoolSize; ++i) {
    const velk_connection& c = slots_[i];
    if (&c != besides && incoming_request_link(c) && pick(c)) ++n;
  }
  return n;
}

// A parked_at of 0 means not parked, so such links are skipped here and the result is null when
// none is parked. Times are whole seconds, so ties are likely, and the lower cid decides them.
velk_connection* velk_tcp_pool::longest_parked(const std::function<bool(const velk_connection&)>& pick) {
  velk_connection* oldest = nullptr;
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    if (!incoming_request_link(c) || c.parked_at == 0 || !pick(c)) continue;
    if (oldest == nullptr || c.parked_at < oldest->parked_at ||
        (c.parked_at == oldest->parked_at && c.cid < oldest->cid)) {
      oldest = &c;
    }
  }
  return oldest;
}

// Parked links go first, whatever their age: with cid 5 not parked, cid 7 parked at 120 and cid 9
// parked at 100, cid 9 is chosen. Only when none is parked does the lowest cid go.
velk_connection* velk_tcp_pool::request_link_to_close(const velk_connection* arriving,
                                                      const std::function<bool(const velk_connection&)>& pick) {
  const auto other = [&](const velk_connection& c) { return &c != arriving && pick(c); };
  if (velk_connection* parked = longest_parked(other)) return parked;
  velk_connection* oldest = nullptr;
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    if (!incoming_request_link(c) || !other(c)) continue;
    if (oldest == nullptr || c.cid < oldest->cid) oldest = &c;
  }
  return oldest;
}

bool velk_tcp_pool::admit_request_link(velk_connection* conn) {
  // Past a bound the newest link is not the one refused (through a relay
  // it may be the honest one): the oldest of the bound's links goes for it.
  const uint32_t address = conn->remote_address;
  const std::function<bool(const velk_connection&)> same_address = [address](const velk_connection& c) {
    return c.remote_address == address;
  };
  const std::function<bool(const velk_connection&)> any = [](const velk_connection&) { return true; };
  // The address bound is settled first, since a link closed for it also lowers the total that the
  // second bound checks.
  const std::pair<const std::function<bool(const velk_connection&)>*, int> bounds[] = {
      {&same_address, kVelkRequestLinksPerAddress}, {&any, kVelkRequestLinks}};
  for (const auto& [pick, bound] : bounds) {
    while (count_request_links(conn, *pick) >= bound) {
      velk_connection* closing = request_link_to_close(conn, *pick);
      if (closing == nullptr) return false;
      if (request_bound_log_.should_log()) {
        velk_log("Contact-request links at their bound (%llu times): closing the oldest for a new one",
                 static_cast<unsigned long long>(request_bound_log_.count()));
      }
      close(closing);
    }
  }
  return true;
}

// Only links already parked under the same rsid count against the key's bound. One that is not
// parked yet is neither counted nor closed here.
void velk_tcp_pool::park_request_link(velk_connection* conn, uint32_t hold) {
  conn->parked_at = velk_clock_wall_seconds();
  conn->parked_hold = hold;
  const auto same_key = [conn](const velk_connection& c) { return c.rsid == conn->rsid; };
  while (count_request_links(conn, [&](const velk_connection& c) { return c.parked_at != 0 && same_key(c); }) >=
         kVelkRequestLinksPerKey) {
    velk_connection* oldest = longest_parked([&](const velk_connection& c) { return &c != conn && same_key(c); });
    if (oldest == nullptr) break;
    close(oldest);
  }
}

// A link parked at 1000 with a hold of 60 stays through 1059 and closes at 1060; at a clock
// reading of 990 it closes at once.
void velk_tcp_pool::release_parked_links() {
  const int64_t now = velk_clock_wall_seconds();
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    if (!incoming_request_link(c) || c.parked_at == 0) continue;
    // A clock set back counts as the time passed: the link is not held on.
    if (now >= c.parked_at && now - c.parked_at < c.parked_hold) continue;
    velk_log("Parked request's link held %us; closing it (the requester asks again)", c.parked_hold);
    close(&c);
  }
}
