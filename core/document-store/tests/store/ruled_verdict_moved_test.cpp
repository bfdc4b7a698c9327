// A deletion, or a restore that is not the log's last, of a ruled root with
// a long log is judged beside the store's turn; a write of the root that lands between that judging and
// the commit (here, an entry passing over the log's last title) makes the
// log judged again: the root ends as a replay of its whole log gives it,
// never as the stale answer would leave it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <utility>

#include "contact_rosters.h"
#include "old_edits.h"
#include "velk/document/store_ops/render_in_full.h"

namespace velk::document {
namespace ruled_verdict_moved {

using testing::pull_from_contact;
using testing::roster_entry;
using Kind = PulledEntryOutcome::Kind;

const std::string kType = "roster";

// The test rule, which lands `meanwhile` once, right after it first judges
// a log holding `watched`: the write comes between the judging and the
// commit of the entry it judges.
class LandingRule final : public LogRule {
 public:
  explicit LandingRule(std::shared_ptr<testing::RevocableLog> inner) : inner_(std::move(inner)) {}
  std::optional<Hash> watched;
  std::function<void()> meanwhile;
  mutable bool landed = false;

  std::set<Hash> passed_over(const std::vector<LogEntry>& log, const EntryAllowed& allowed,
                             std::optional<std::int64_t> version) const override {
    auto answer = inner_->passed_over(log, allowed, version);
    const auto holds = [&](const LogEntry& e) { return watched && e.hash == *watched; };
    if (!landing_ && meanwhile && std::any_of(log.begin(), log.end(), holds)) {
      landing_ = true;
      meanwhile();
      landed = true;
    }
    return answer;
  }
  std::shared_ptr<const RememberedLog> remembered(const Hash& root, std::int64_t version) const override {
    return inner_->remembered(root, version);
  }
  void remember(const Hash& root, std::int64_t version, std::shared_ptr<const RememberedLog> log) const override {
    inner_->remember(root, version, std::move(log));
  }
  Need needs(const Document& envelope, const std::vector<Signature>& signatures,
             const Document& current) const override {
    return inner_->needs(envelope, signatures, current);
  }
  std::optional<std::string> never_counts(const LogEntry& entry) const override { return inner_->never_counts(entry); }
  std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const LogReader& log, const EntryAllowed& allowed,
                                                                  const Document& before,
                                                                  const Document* after) const override {
    return inner_->envelope_notes(log, allowed, before, after);
  }

 private:
  std::shared_ptr<testing::RevocableLog> inner_;
  mutable bool landing_ = false;
};

std::int64_t at(int i) { return 2000 + 2 * static_cast<std::int64_t>(i); }

SyncItem deletion(const Hash& root, std::int64_t time) {
  Update u;
  u.is_delete = true;
  return roster_entry(kType, root, time, u);
}

SyncItem restore(const Hash& root, std::int64_t time) { return roster_entry(kType, root, time, testing::flag(true)); }

// The state a replay of `root`'s whole log gives, and whether it is deleted.
std::pair<Bytes, bool> replayed_whole(DocumentStore& store, const Hash& root) {
  auto replayed = replay_root(store, root);
  EXPECT_TRUE(replayed) << replayed.error().display();
  if (!replayed) return {};
  return {to_canonical_cbor(replayed->state.value()).value(), replayed->deleted};
}

TEST(RuledVerdictMoved, AWriteBetweenTheJudgingAndTheCommitHasTheLogJudgedAgain) {
  const struct Case {
    const char* name;
    // The root is in the trash before the judged entry, with an edit there
    // dated after it: a restore that is the log's last is taken in the slice.
    bool deleted_first;
    std::function<SyncItem(const Hash& root)> judged;
  } cases[] = {
      {"a deletion", false, [](const Hash& root) { return deletion(root, 9000); }},
      {"a restore", true, [](const Hash& root) { return restore(root, 9100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TwoDatabases files;
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    files.store->check_write_rules = true;
    testing::register_rosters(*files.store, std::make_shared<testing::RevocableLog>());
    auto rule = std::make_shared<LandingRule>(std::make_shared<testing::RevocableLog>());
    files.store->set_log_rule(kType, rule);
    Hash root;
    std::vector<SyncItem> history{testing::roster_genesis(kType, &root)};
    for (int i = 0; i < 40; ++i) history.push_back(testing::titled(kType, root, at(i), i));
    ASSERT_THAT(pull_from_contact(*files.store, history, 50), ::testing::Each(Kind::Applied));
    files.store->intake_slice = std::chrono::hours(1);
    files.store->merges.in_turn = 8;
    if (c.deleted_first) {
      const std::vector<SyncItem> trashed{
          deletion(root, 9000), roster_entry(kType, root, 9200, testing::set_field("title", cbor::Value::text("late")))};
      ASSERT_THAT(pull_from_contact(*files.store, trashed, 1), ::testing::Each(Kind::Applied));
    }
    const SyncItem judged = c.judged(root);
    // Passes over the last title, so the title the log gives changes; taken
    // in a slice of its own (a log that short replays in one) once the
    // judged entry's run has judged the log.
    const SyncItem passing_over = roster_entry(kType, root, at(30) + 1, testing::set_field("title", cbor::Value::text("rm")),
                                               {history.back().hash});
    rule->watched = judged.hash;
    rule->meanwhile = [&] {
      files.store->merges.in_turn = 1000;
      EXPECT_THAT(pull_from_contact(*files.store, std::vector<SyncItem>{passing_over}, 1),
                  ::testing::Each(Kind::Applied));
      files.store->merges.in_turn = 8;
    };
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(pull_from_contact(*files.store, std::vector<SyncItem>{judged}, 1),
                ::testing::Each(::testing::AnyOf(Kind::Applied, Kind::AlreadyKnown)));
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rule->landed) << "the write did not land between the judging and the commit";
    EXPECT_TRUE(files.db->get_log_entry(judged.hash).value()) << "the judged entry was not logged";
    // The row, or the trash, holds what the whole log gives.
    const auto [whole, deleted] = replayed_whole(*files.store, root);
    auto row = files.db->get_document(root).value();
    auto trashed = files.db->get_trash(root).value();
    ASSERT_EQ(row.has_value(), !deleted);
    ASSERT_EQ(trashed.has_value(), deleted);
    EXPECT_EQ(to_canonical_cbor((row ? row->doc : trashed->doc).value()).value(), whole);
    EXPECT_TRUE(files.lagging().empty());
    // Rendered as a render in full of the whole log renders it.
    const auto incremental = files.dump();
    auto ops = render_in_full_ops(*files.store, root);
    ASSERT_TRUE(ops) << ops.error().display();
    for (const auto& status :
         files.store->render_handler->render_batch(std::vector<std::vector<RenderOp>>{std::move(ops).value()})) {
      ASSERT_TRUE(status);
    }
    EXPECT_TRUE(files.dump() == incremental) << "a render in full changed rendered.db";
  }
}

}  // namespace ruled_verdict_moved
}  // namespace velk::document
