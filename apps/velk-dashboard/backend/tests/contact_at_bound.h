// A contact's peer relaying entries of an identity to this device, its
// bound here filled (a thief with one of its devices can fill it): what the
// tests of entries taken past a contact's bound share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::contact_at_bound {

using Kind = document::PulledEntryOutcome::Kind;

inline const Bytes kContactPeer(32, 0xc1);
inline constexpr std::uint64_t kBound = std::uint64_t{256} << 10;

// How each entry of `reply`, relayed by the contact, is taken.
inline std::vector<Kind> from_contact(const IdentityLog& log, const std::vector<document::SyncItem>& reply) {
  std::vector<Kind> kinds;
  for (const auto& o : document::inject_pulled_entries(*log.store, log.uid, reply, false, nullptr,
                                                       document::PulledFrom{kContactPeer, nullptr})) {
    kinds.push_back(o.kind);
  }
  return kinds;
}

// How one entry relayed by the contact is taken.
inline Kind one_from_contact(const IdentityLog& log, const document::SyncItem& entry) {
  const std::vector<Kind> kinds = from_contact(log, {entry});
  EXPECT_EQ(kinds.size(), 1u);
  return kinds.empty() ? Kind::Dropped : kinds.front();
}

inline std::uint64_t charged(const IdentityLog& log) {
  return log.store->persistence->contact_usage(kContactPeer).value().bytes;
}

// The contact's peer has used all it may store here.
inline void at_bound(const IdentityLog& log) {
  log.store->contact_bound.bytes = kBound;
  ASSERT_TRUE(log.store->persistence->add_contact_usage(kContactPeer, document::ContactUsage{0, kBound}).ok());
}

}  // namespace velk::dashboard::testing::contact_at_bound
