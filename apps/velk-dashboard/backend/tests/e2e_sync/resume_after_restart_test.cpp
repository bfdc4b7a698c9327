// A device killed and started again on its state resumes sync from the
// cursors it stored instead of pulling every tree again from the start.
#include <regex>

#include "sync_pair_fixture.h"

namespace velk::dashboard::testing {
namespace {

struct PullLine {
  std::int64_t since = 0;
  std::int64_t items = 0;
};

class SyncPairRestart : public SyncPair {
 protected:
  void SetUp() override {
    ::setenv("VELK_SYNC_LOG", "1", 1);  // A's server logs each pull it answers
    run_ = "state";
    ASSERT_NO_FATAL_FAILURE(SyncPair::SetUp());
  }

  void restart_b() {
    b_->backend.kill_now();
    b_ = std::make_unique<Device>(root_ / "b", run_);
    ASSERT_NO_FATAL_FAILURE(b_->start());
    // A holds B's old port; B holds A's address and dials.
    Answer dialled = b_->backend.core("connection.connect", Value::array({Value::bytes(bob_), Value::bytes(ann_)}));
    ASSERT_TRUE(dialled.ok) << dialled.code << " " << dialled.msg;
  }

  // The pulls of `root` that A answered with entries, in order.
  std::vector<PullLine> pulls_of(const cbor::ByteString& root) {
    const std::regex line("\\[sync\\] pull root=" + document::hex_encode(root).substr(0, 12) +
                          " since=(\\d+) \xE2\x86\x92 (\\d+) items");
    std::vector<PullLine> out;
    const std::string log = a_->backend.log();
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      out.push_back({std::stoll((*it)[1]), std::stoll((*it)[2])});
    }
    return out;
  }

  // The hashes of the document's edits, as its history lists them.
  std::vector<cbor::ByteString> edit_hashes(Device& on, const cbor::ByteString& root) {
    Answer history = on.backend.call("debug.document.edits", Value::array({Value::bytes(root)}));
    EXPECT_TRUE(history.ok) << history.msg;
    std::vector<cbor::ByteString> out;
    const Value* edits = history.ok ? history.data.find("edits") : nullptr;
    for (std::size_t i = 0; edits != nullptr && edits->is_array() && i < edits->as_array().size(); ++i) {
      const Value* hash = edits->as_array()[i].find("hash");
      if (hash != nullptr && hash->is_bytes()) out.push_back(hash->as_bytes());
    }
    return out;
  }

  // Pull runs B's puller has started (each logs its start).
  std::size_t runs_of_b() {
    const std::string log = b_->backend.log();
    std::size_t n = 0;
    for (auto at = log.find("[sync] pull from "); at != std::string::npos; at = log.find("[sync] pull from ", at + 1)) {
      ++n;
    }
    return n;
  }

  std::int64_t items_pulled(const cbor::ByteString& root) {
    std::int64_t n = 0;
    for (const auto& p : pulls_of(root)) n += p.items;
    return n;
  }
};

TEST_F(SyncPairRestart, BKilledAndRestartedPullsOnlyWhatIsNew) {
  const auto root = add(*a_, ann_, shared_note("v0"));
  ASSERT_TRUE(eventually([&] { return title_on(*b_, root) == "v0"; })) << state();
  // B pulls this tree by its root from now on (its cursor is stored per root).
  Value wanted = Value::map({{Value::text("roots"), Value::array({Value::bytes(root)})},
                             {Value::text("write"), Value::map({{Value::text("*"), Value::text("any")}})}});
  Answer listed = b_->backend.call("document.add", Value::array({Value::bytes(bob_), Value::text("pullRoots"), wanted}));
  ASSERT_TRUE(listed.ok) << listed.code << " " << listed.msg;

  // Five entries in all, served to B; B's puller flushes its cursors when a
  // run ends, which B's log shows as the start of its next run (an edit
  // after them asks for one).
  for (const char* title : {"v1", "v2", "v3", "v4"}) ASSERT_TRUE(set_field(*a_, ann_, root, "title", title).ok);
  ASSERT_TRUE(eventually([&] { return title_on(*b_, root) == "v4" && items_pulled(root) >= 5; })) << state();
  const std::size_t runs = runs_of_b();
  ASSERT_TRUE(set_field(*a_, ann_, root, "title", "v5").ok);
  ASSERT_TRUE(eventually([&] { return title_on(*b_, root) == "v5" && runs_of_b() > runs; })) << state();
  ASSERT_TRUE(eventually([&] { return items_pulled(root) >= 6; })) << state();
  const std::size_t before = pulls_of(root).size();
  EXPECT_EQ(pulls_of(root).front().since, 0);

  ASSERT_NO_FATAL_FAILURE(restart_b());
  ASSERT_TRUE(set_field(*a_, ann_, root, "title", "while B was away").ok);
  ASSERT_TRUE(eventually([&] { return title_on(*b_, root) == "while B was away"; })) << state();
  ASSERT_TRUE(eventually([&] { return pulls_of(root).size() > before; })) << state();

  const auto pulls = pulls_of(root);
  for (std::size_t i = before; i < pulls.size(); ++i) {
    EXPECT_GT(pulls[i].since, 0) << "pull " << i << " started over";
    EXPECT_LE(pulls[i].items, 2) << "pull " << i << " carried old entries";
  }
  // Nothing doubled on B: its edits of the tree are A's, in A's order.
  EXPECT_EQ(edit_hashes(*b_, root), edit_hashes(*a_, root));
  EXPECT_EQ(edit_hashes(*a_, root).size(), 6u);
}

}  // namespace
}  // namespace velk::dashboard::testing
