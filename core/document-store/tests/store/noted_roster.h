// A contact's document of a roster's type whose log holds `notes` entries,
// each setting a signer's note of kNoteBytes bytes, dated 2000, 2002, ...:
// the long history the tests of what one entry of it holds start from, and
// what a copy of it holds taking one entry dated before all of its notes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "contact_rosters.h"
#include "heap_peak.h"
#include "two_databases.h"

namespace velk::document::testing {

struct NotedRoster {
  TwoDatabases files;
  Hash root;
  NotedRoster(const std::string& type, int notes) {
    files.store->verifier = std::make_shared<FakeVerifier>();
    register_rosters(*files.store, std::make_shared<RevocableLog>());
    std::vector<SyncItem> log{roster_genesis(type, &root)};
    for (int i = 0; i < notes; ++i) log.push_back(noted(type, root, 2000 + 2 * i, i));
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(pull_from_contact(*files.store, log, 20), ::testing::Each(PulledEntryOutcome::Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
  }
};

struct EarlyTitle {
  std::int64_t peak = 0;  // the heap's peak above its start while it is taken
  int runs = 0;           // merges beside the store's turn
};

// A copy of `history`, its roster ruled by `rule` (RevocableLog when none),
// takes a two-byte title of its `type` document dated before all its notes.
inline EarlyTitle early_title_into_copy(NotedRoster& history, const std::string& type,
                                        std::shared_ptr<LogRule> rule = nullptr) {
  TwoDatabases d;
  d.open_copy_of(history.files);
  d.store->verifier = std::make_shared<FakeVerifier>();
  register_rosters(*d.store, std::make_shared<RevocableLog>());
  if (rule) d.store->set_log_rule("roster", std::move(rule));
  EarlyTitle taken;
  d.store->merges.beside_turn = [&taken](const Hash&) { ++taken.runs; };
  const std::vector<SyncItem> early{titled(type, history.root, 1500, 3)};
  ::testing::internal::CaptureStderr();
  {
    HeapPeak counting;
    EXPECT_THAT(pull_from_contact(*d.store, early, 1), ::testing::Each(PulledEntryOutcome::Kind::Applied));
    taken.peak = counting.above_start();
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.lagging().empty());
  return taken;
}

}  // namespace velk::document::testing
