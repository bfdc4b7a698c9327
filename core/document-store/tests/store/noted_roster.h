// A contact's document of a roster's type whose log holds `notes` entries,
// each setting a signer's note of kNoteBytes bytes, dated 2000, 2002, ...:
// the long history the tests of what one entry of it holds start from.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "contact_rosters.h"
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

}  // namespace velk::document::testing
