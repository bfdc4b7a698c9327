#include "velk/core/net/identity_link_bound.h"

#include <gtest/gtest.h>

#include "fake_pool.h"
#include "velk/core/duplicate_rule.h"

namespace {

using velk_test::fake_pool;

velk_connection_facts link_of(uint8_t ruid, uint32_t cid, uint8_t luid = 0) {
  velk_connection_facts f;
  f.luid.fill(luid);
  f.cid = cid;
  f.connected = true;
  f.ruid.fill(ruid);
  f.rhid.fill(static_cast<uint8_t>(cid));
  return f;
}

// One identity's running links past the bound: its oldest go, whatever
// slot they hold; its request links, links already closing and another
// identity's links neither count nor go.
TEST(IdentityLinkBound, ClosesTheOldestLinksOfTheIdentityPastTheBound) {
  const int n = kVelkLinksPerPair + 2;
  fake_pool pool(n + 4);
  for (int i = 0; i < n; ++i) pool.put(i, link_of(1, static_cast<uint32_t>(n - i)));  // slot 0 is the newest
  velk_connection_facts request = link_of(1, 100);
  request.contact_request = true;
  pool.put(n, request);
  velk_connection_facts closing = link_of(1, 101);
  closing.closing = true;
  pool.put(n + 1, closing);
  pool.put(n + 2, link_of(2, 102));
  velk_connection* fresh = pool.put(n + 3, link_of(1, 103));
  velk_bound_identity_links(pool, fresh);
  // Counted: n + 1 (fresh among them); the three oldest (cids 1..3) go.
  EXPECT_EQ(pool.calls,
            (std::vector<std::string>{"close " + std::to_string(n - 1), "close " + std::to_string(n - 2),
                                      "close " + std::to_string(n - 3)}));
}

// A contact with as many devices as an identity may have, a contact of two
// local identities: each device keeps its link with each.
TEST(IdentityLinkBound, EveryDeviceOfAContactOfTwoLocalIdentitiesKeepsItsLinks) {
  EXPECT_GE(kVelkLinksPerPair, kVelkMaxSigners);
  fake_pool pool(2 * kVelkMaxSigners);
  velk_connection* fresh = nullptr;
  for (int i = 0; i < 2 * kVelkMaxSigners; ++i) {
    fresh = pool.put(i, link_of(1, static_cast<uint32_t>(i + 1), static_cast<uint8_t>(i % 2)));
    velk_bound_identity_links(pool, fresh);
  }
  EXPECT_TRUE(pool.calls.empty()) << pool.calls.front();
}

TEST(IdentityLinkBound, AFullPoolGivesUpTheOldestLinkOfThePairHoldingTheMost) {
  fake_pool pool(9);
  EXPECT_EQ(velk_link_to_give_up(pool), nullptr);
  // The connection arriving may be a stranger's: no identity loses its
  // only link to it.
  pool.put(0, link_of(1, 5));
  pool.put(2, link_of(2, 9));
  EXPECT_EQ(velk_link_to_give_up(pool), nullptr);
  pool.put(1, link_of(1, 6));
  EXPECT_EQ(velk_link_to_give_up(pool), pool.conn(0));
  pool.put(2, link_of(2, 9));
  pool.put(3, link_of(2, 7));
  pool.put(4, link_of(2, 8));
  // Request links are strangers' business, bounded apart.
  for (int i = 5; i < 9; ++i) {
    velk_connection_facts request = link_of(1, static_cast<uint32_t>(i - 4));
    request.contact_request = true;
    pool.put(i, request);
  }
  EXPECT_EQ(velk_link_to_give_up(pool), pool.conn(3));
  // One link with each of two local identities is the last of each.
  fake_pool two(4);
  two.put(0, link_of(1, 1, 0));
  two.put(1, link_of(1, 2, 7));
  EXPECT_EQ(velk_link_to_give_up(two), nullptr);
}

}  // namespace
