// A contact's document whose type has a log rule (as an identity document)
// with a long log: an entry that makes the store read and judge that whole
// log does so beside the store's turn, where no writer of the owner waits
// for it, as a past-dated entry does. Here: a copy of an early entry that
// adds a signer's signature, a deletion, and a restore.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_rosters.h"

namespace velk::document {
namespace ruled_log_in_turn {

using testing::pull_from_contact;
using testing::roster_entry;
using Kind = PulledEntryOutcome::Kind;
using Clock = std::chrono::steady_clock;

constexpr int kHistory = 2000;

// The test rule, counting the whole logs of the long document it is handed
// while the store's turn is held (no writer can commit meanwhile).
class TurnWatchingRule final : public LogRule {
 public:
  explicit TurnWatchingRule(const DocumentStore& store) : store_(store) {}
  mutable std::atomic<int> in_turn{0};

  std::set<Hash> passed_over(const std::vector<LogEntry>& log, const EntryAllowed& allowed,
                             std::optional<std::int64_t> version) const override {
    if (log.size() >= kHistory) {
      // Taken only when nobody holds the turn or waits for it.
      if (store_.commit_order->turn.try_lock()) {
        store_.commit_order->turn.unlock();
      } else {
        ++in_turn;
      }
    }
    return inner_.passed_over(log, allowed, version);
  }
  std::shared_ptr<const RememberedLog> remembered(const Hash& root, std::int64_t version) const override {
    return inner_.remembered(root, version);
  }
  void remember(const Hash& root, std::int64_t version, std::shared_ptr<const RememberedLog> log) const override {
    inner_.remember(root, version, std::move(log));
  }
  std::optional<std::string> never_counts(const LogEntry& entry) const override { return inner_.never_counts(entry); }
  std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const LogReader& log, const EntryAllowed& allowed,
                                                                  const Document& before,
                                                                  const Document* after) const override {
    return inner_.envelope_notes(log, allowed, before, after);
  }

 private:
  const DocumentStore& store_;
  testing::RevocableLog inner_;
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(RuledLogInTurn, AWholeLongLogIsJudgedBesideTheTurn) {
  const auto deletion = [](const Hash& root) {
    return roster_entry("roster", root, 2000 + 2 * kHistory, testing::flag(false));
  };
  const struct Case {
    const char* name;
    std::function<std::vector<SyncItem>(const Hash& root, const std::vector<SyncItem>& history)> entries;
    // Taken before the entries: the root is in the trash then.
    bool deleted_first = false;
  } cases[] = {
      {"a past-dated title",
       [](const Hash& root, const std::vector<SyncItem>&) {
         return std::vector<SyncItem>{testing::titled("roster", root, 2000 + 2 * 5 + 1, 7)};
       }},
      {"a copy of an early entry adding a signer's signature",
       [](const Hash&, const std::vector<SyncItem>& history) {
         SyncItem copy = history[5];
         copy.signatures->push_back(Signature{testing::kContact, "ed25519", Bytes(64, 2), Bytes(32, 8), {}});
         return std::vector<SyncItem>{copy};
       }},
      {"a deletion", [&](const Hash& root, const std::vector<SyncItem>&) { return std::vector<SyncItem>{deletion(root)}; }},
      {"a restore",
       [](const Hash& root, const std::vector<SyncItem>&) {
         Update u = testing::set_field("title", cbor::Value::text("back"));
         u.is_restore = true;
         return std::vector<SyncItem>{roster_entry("roster", root, 2000 + 2 * kHistory + 1, u)};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
    testing::register_rosters(d.store(), std::make_shared<testing::RevocableLog>());
    auto rule = std::make_shared<TurnWatchingRule>(d.store());
    d.store().set_log_rule("roster", rule);
    Hash root;
    std::vector<SyncItem> history{testing::roster_genesis("roster", &root)};
    for (int i = 0; i < kHistory; ++i) history.push_back(testing::titled("roster", root, 2000 + 2 * i, i));
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(d.store(), history, 200), ::testing::Each(Kind::Applied));
    if (c.deleted_first) {
      ASSERT_THAT(pull_from_contact(d.store(), std::vector<SyncItem>{deletion(root)}, 1), ::testing::Each(Kind::Applied));
      ASSERT_FALSE(d.store().persistence->get_document(root).value().has_value());
    }
    rule->in_turn = 0;
    const auto entries = c.entries(root, history);
    const auto started = Clock::now();
    EXPECT_THAT(pull_from_contact(d.store(), entries, entries.size()), ::testing::Each(Kind::Applied));
    const auto took = Clock::now() - started;
    (void)::testing::internal::GetCapturedStderr();
    std::printf("%s on a log of %d entries: taken in %.1f ms, the whole log judged %d times in the store's turn\n",
                c.name, kHistory, millis(took), rule->in_turn.load());
    EXPECT_EQ(rule->in_turn.load(), 0) << "the owner's writes waited for the whole log";
  }
}

}  // namespace ruled_log_in_turn
}  // namespace velk::document
