// The identity rule judges a log walked a page at a time (as a merge
// beside the store's turn hands it: each entry living only for its call,
// the log walked again for each replay) as it judges the same log held
// whole, entry for entry; and it finds no answer, and remembers none, in
// a log that does not stay the same from one of its walks to the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "answered_log.h"
#include "identity_log_fixture.h"
#include "identity_rule_search_world.h"
#include "velk/dashboard/document_types.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::walked_log {
namespace {

using document::Hash;
using document::LogEntry;

// A log walked as the store walks one: every entry a copy that is gone
// once its call returns. `before_walk` may change the log before a walk
// (numbered from 0) or have it stop halfway (false).
class CopiesWalk final : public document::LogWalk {
 public:
  explicit CopiesWalk(std::vector<LogEntry> log) : log_(std::move(log)), root_(log_.front().hash) {}

  const Hash& root() const override { return root_; }
  bool walk(const std::function<void(const LogEntry&)>& each) const override {
    const int walk = walks++;
    const bool whole = !before_walk || before_walk(walk, log_);
    const std::size_t end = whole ? log_.size() : log_.size() / 2;
    for (std::size_t i = 0; i < end; ++i) {
      const LogEntry copy = log_[i];
      each(copy);
    }
    return whole;
  }

  std::function<bool(int, std::vector<LogEntry>&)> before_walk;
  mutable int walks = 0;

 private:
  mutable std::vector<LogEntry> log_;
  Hash root_;
};

TEST(IdentityRuleWalkedLog, PassesOverWhatTheHeldLogDoesOnTheSearchsHistories) {
  const search::Ann ann;
  const search::Evaluator evaluator(ann);
  document::DocumentStore checks(nullptr);
  register_dashboard_types(checks);
  const document::EntryAllowed allowed = document::entry_allowed(checks);
  const auto rule = identity_log_rule();
  const search::Bound bound{"ci"};
  std::size_t logs = 0;
  for (const search::World& world : search::worlds(bound)) {
    SCOPED_TRACE(world.name());
    const search::Honest h = search::honest_world(ann, world);
    const std::vector<search::Choice> menu = search::thief_menu(ann, h, world, bound);
    // All of Ann's entries with one or two of the thief's picks.
    const auto compare = [&](const std::vector<std::size_t>& picks) {
      std::vector<search::Item> thief;
      thief.reserve(picks.size());
      std::vector<const LogEntry*> earlier;
      for (const std::size_t p : picks) {
        thief.push_back(menu[p].make(earlier));
        earlier.push_back(&thief.back().entry);
      }
      std::vector<const search::Item*> items;
      for (const search::Item& item : h.items) items.push_back(&item);
      for (const search::Item& item : thief) items.push_back(&item);
      const std::vector<LogEntry> log = evaluator.log_of(items);
      const std::set<Hash> held = signers_from_log(log, allowed).passed_over;
      const auto walked = rule->passed_over_in_pages(CopiesWalk(log), allowed);
      ++logs;
      ASSERT_TRUE(walked.has_value());
      std::string labels;
      for (const std::size_t p : picks) labels += " [" + menu[p].label + "]";
      EXPECT_EQ(*walked, held) << "the thief's" << labels;
    };
    for (std::size_t a = 0; a < menu.size(); ++a) {
      compare({a});
      for (std::size_t b = a + 1; b < menu.size(); ++b) compare({a, b});
    }
  }
  EXPECT_GT(logs, 100u);
}

TEST(IdentityRuleWalkedLog, FindsNoAnswerInALogThatChangesBetweenItsWalks) {
  const IdentityLog maker(100, {signer_element(1)});
  const document::SyncItem tablets = maker.edit(1000, 2, retitle("Ann T"));
  const document::SyncItem later = maker.edit(1300, 1, retitle("Ann L"));
  const std::vector<LogEntry> log =
      log_of(maker, {maker.edit(900, 1, add_signer(2)), tablets,
                     maker.edit(1100, 1, remove_signer(2), removal_of(2, {&tablets})), later});
  const LogEntry added = log_of(maker, {maker.edit(1400, 1, retitle("Ann M"))}).back();
  const document::EntryAllowed allowed = document::entry_allowed(*maker.store);
  const auto rule = identity_log_rule();
  const std::set<Hash> held = signers_from_log(log, allowed).passed_over;
  std::int64_t version = std::int64_t{1} << 40;

  // The log unchanged: the held log's answer, remembered under its version.
  CopiesWalk unchanged(log);
  const auto answer = rule->passed_over_in_pages(unchanged, allowed, version);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, held);
  EXPECT_NE(rule->remembered(maker.root, version), nullptr);
  const int walks = unchanged.walks;
  ASSERT_GT(walks, 2) << "a removal is settled in replays, each a walk";

  const auto entry_named = [](std::vector<LogEntry>& in, const Hash& hash) -> LogEntry& {
    return *std::find_if(in.begin(), in.end(), [&](const LogEntry& e) { return e.hash == hash; });
  };
  const struct {
    const char* change;
    bool at_the_first_walk;  // else a log changed before it is read: another log
    std::function<bool(std::vector<LogEntry>&)> make;
  } changes[] = {
      {"the walk stops halfway", true, [](std::vector<LogEntry>&) { return false; }},
      {"an entry is added", false,
       [&](std::vector<LogEntry>& in) {
         in.push_back(added);
         return true;
       }},
      {"the last entry is gone", false,
       [](std::vector<LogEntry>& in) {
         in.pop_back();
         return true;
       }},
      {"a copy joins the tablet's entry the phone's signature", false,
       [&](std::vector<LogEntry>& in) {
         entry_named(in, tablets.hash).signatures->push_back(signature_of(maker, 1));
         return true;
       }},
  };
  for (const auto& c : changes) {
    // At the walk that reads what each entry tells the rule, at the first
    // replay's and at the last's.
    for (const int at : {0, 1, walks - 1}) {
      if (at == 0 && !c.at_the_first_walk) continue;
      SCOPED_TRACE(std::string(c.change) + " before walk " + std::to_string(at));
      CopiesWalk changing(log);
      changing.before_walk = [&](int walk, std::vector<LogEntry>& in) { return walk != at || c.make(in); };
      ++version;
      EXPECT_EQ(rule->passed_over_in_pages(changing, allowed, version), std::nullopt);
      EXPECT_EQ(rule->remembered(maker.root, version), nullptr);
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::walked_log
