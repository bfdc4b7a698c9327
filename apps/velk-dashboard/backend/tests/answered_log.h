// An identity's log as the rule reads it, made of a maker's genesis and
// entries it never stored, and who its answer lists: for tests of the rule
// itself, without the store's shortcuts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "../lib/identity_answer.h"
#include "identity_log_fixture.h"

namespace velk::dashboard::testing {

// The maker's stored log with `items` beside it, in merge order.
inline std::vector<document::LogEntry> log_of(const IdentityLog& maker, const std::vector<document::SyncItem>& items) {
  std::vector<document::LogEntry> log = maker.store->persistence->log_for_root(maker.root).value();
  for (const auto& item : items) {
    const auto time = document::Document::from_cbor(item.data).value().get("time")->as_integer();
    log.push_back({item.hash, maker.root, maker.root, std::string("identity"), static_cast<std::int64_t>(time),
                   static_cast<std::int64_t>(time), item.data, item.signatures});
  }
  std::sort(log.begin(), log.end(), document::merge_order_less);
  return log;
}

// The signers `answer` lists at the end.
inline std::set<Bytes> current_in(const identity_rule::Answer& answer) {
  std::set<Bytes> out;
  for (const auto& [id, fate] : answer.history.signers) {
    if (fate.current) out.insert(id);
  }
  return out;
}

}  // namespace velk::dashboard::testing
