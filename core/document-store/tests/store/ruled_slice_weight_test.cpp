// A contact's entry dated among the history of its ruled document merges in
// the store's turn only while the log the rule judges there, held whole, is
// light: one that weighs more than half a piece, its genesis included,
// merges beside the turn, where the log is read a page at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "contact_rosters.h"
#include "two_databases.h"

namespace velk::document {
namespace ruled_slice_weight {

using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

// The roster's genesis with a title of `title_bytes` bytes.
SyncItem genesis_titled(std::size_t title_bytes, Hash* root) {
  const SyncItem plain = testing::roster_genesis("roster", root);
  auto envelope = Document::from_cbor(plain.data);
  EXPECT_TRUE(envelope);
  envelope->set("title", cbor::Value::text(std::string(title_bytes, 'g')));
  const SyncItem heavy = testing::contact_entry(envelope.value(), 1000);
  *root = heavy.hash;
  return heavy;
}

TEST(RuledSliceWeight, AnEarlyEntryLeavesTheSliceOnceTheLogWithItsGenesisIsHeavy) {
  const struct {
    const char* name;
    std::size_t title_bytes;
    int runs;
  } cases[] = {
      {"a light genesis (the control): merged in the turn", 10, 0},
      {"a genesis heavier than half a piece: merged beside the turn", kPieceBytes, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TwoDatabases files;
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    testing::register_rosters(*files.store, std::make_shared<testing::RevocableLog>());
    files.store->merges.piece_bytes = kPieceBytes;
    Hash root;
    std::vector<SyncItem> log{genesis_titled(c.title_bytes, &root)};
    for (int i = 0; i < 3; ++i) log.push_back(testing::titled("roster", root, 2000 + i, i));
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(pull_from_contact(*files.store, log, 10), ::testing::Each(Kind::Applied));
    int runs = 0;
    files.store->merges.beside_turn = [&](const Hash&) { ++runs; };
    EXPECT_THAT(pull_from_contact(*files.store, std::vector<SyncItem>{testing::titled("roster", root, 1500, 7)}, 1),
                ::testing::Each(Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(runs, c.runs);
    EXPECT_TRUE(files.lagging().empty());
  }
}

}  // namespace ruled_slice_weight
}  // namespace velk::document
