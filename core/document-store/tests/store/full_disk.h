// A persistence double whose transactions fail at their commit while the
// disk is full, what they charged, refunded and kept as render credits
// taken back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <variant>

#include "fakes.h"

namespace velk::document::testing {

struct FullDisk : FakePersistence {
  bool full = false;
  std::map<Hash, RenderCredit> credits;
  Result<std::monostate, StoreError> atomically(const AtomicBody& body) override {
    const auto usage_was = usage;
    const auto credits_were = credits;
    auto done = body();
    if (done && full) done = err(StoreError(PersistenceError::backend("disk full")));
    if (!done) {
      usage = usage_was;
      credits = credits_were;
    }
    return done;
  }
  PersistenceResult<std::monostate> set_render_credit(const Hash& root, const RenderCredit& credit) override {
    credits[root] = credit;
    return std::monostate{};
  }
  PersistenceResult<std::monostate> refund_contact_usage(const Bytes& uid, std::uint64_t bytes) override {
    auto& held = usage[uid].bytes;
    held -= std::min(held, bytes);
    return std::monostate{};
  }
};

}  // namespace velk::document::testing
