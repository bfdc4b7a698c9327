// A rule that judges only a log handed to it whole (the identity
// document's rule is one: it gives passed_over and leaves the walk in
// pages to its default) still has a ruled root's merge beside the turn hold
// what the rule keeps of each entry, not the log: one small entry dated
// before the history holds no more for a longer log than the same rule
// walking the log a page at a time does.
// Disabled: fails today. The walk's default gathers the whole log and
// judges it held: for 19 MB more log the heap's peak is 21.2 MB against
// 5.9 MB for the rule that walks it. The identity rule is such a rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "noted_roster.h"

namespace velk::document {
namespace held_log_rule_memory {

using testing::kNoteBytes;

// RevocableLog as a rule is that judges only a held log: everything but the
// walk in pages handed on.
class JudgesAHeldLog final : public LogRule {
 public:
  std::set<Hash> passed_over(const std::vector<LogEntry>& log, const EntryAllowed& allowed,
                             std::optional<std::int64_t> version) const override {
    return inner_.passed_over(log, allowed, version);
  }
  std::shared_ptr<const RememberedLog> remembered(const Hash& root, std::int64_t version) const override {
    return inner_.remembered(root, version);
  }
  void remember(const Hash& root, std::int64_t version, std::shared_ptr<const RememberedLog> log) const override {
    inner_.remember(root, version, std::move(log));
  }
  Need needs(const Document& envelope, const std::vector<Signature>& signatures,
             const Document& current) const override {
    return inner_.needs(envelope, signatures, current);
  }
  std::optional<std::string> never_counts(const LogEntry& entry) const override { return inner_.never_counts(entry); }
  std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const LogReader& log, const EntryAllowed& allowed,
                                                                  const Document& before,
                                                                  const Document* after) const override {
    return inner_.envelope_notes(log, allowed, before, after);
  }

 private:
  testing::RevocableLog inner_;
};

using MakeRule = std::function<std::shared_ptr<LogRule>()>;

// The heap's peak while a copy of `history`, its roster ruled by `make`'s
// rule, takes a two-byte title dated before all of its notes.
std::int64_t peak_of_early_title(testing::NotedRoster& history, const MakeRule& make) {
  const testing::EarlyTitle taken = testing::early_title_into_copy(history, "roster", make());
  EXPECT_EQ(taken.runs, 1) << "not merged beside the turn";
  return taken.peak;
}

TEST(HeldLogRuleMemory, DISABLED_AnEarlyEntryHoldsNoMoreForARuleThatJudgesAHeldLog) {
  constexpr int kShort = 20, kLong = 400;
  const std::int64_t more_log = std::int64_t{kLong - kShort} * static_cast<std::int64_t>(kNoteBytes);
  testing::NotedRoster short_log("roster", kShort), long_log("roster", kLong);
  const struct {
    const char* name;
    MakeRule make;
  } rules[] = {
      {"a rule walking the log in pages (the control)", [] { return std::make_shared<testing::RevocableLog>(); }},
      {"a rule judging a held log, as the identity rule", [] { return std::make_shared<JudgesAHeldLog>(); }},
  };
  for (const auto& r : rules) {
    SCOPED_TRACE(r.name);
    const std::int64_t long_peak = peak_of_early_title(long_log, r.make), short_peak = peak_of_early_title(short_log, r.make);
    const std::int64_t more_held = long_peak - short_peak;
    std::printf("%s: the heap peaked %jd bytes over %d notes, %jd over %d (the log holds %jd bytes more)\n", r.name,
                static_cast<std::intmax_t>(short_peak), kShort, static_cast<std::intmax_t>(long_peak), kLong,
                static_cast<std::intmax_t>(more_log));
    EXPECT_LT(more_held, more_log / 4) << "the merge held the whole log";
  }
}

}  // namespace held_log_rule_memory
}  // namespace velk::document
