// The identity rule wrapped for tests that count how often the store has it
// judge a whole log.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velk/dashboard/signers_from_log.h"
#include "velk/document/log_rule.h"

namespace velk::dashboard::testing {

// The identity rule, counting the logs the store has it judge whole; when
// `afresh`, it keeps no answer and judges every log anew.
class CountedIdentityRule final : public document::LogRule {
 public:
  explicit CountedIdentityRule(bool afresh) : afresh_(afresh) {}
  mutable std::atomic<int> whole_logs{0};

  std::set<document::Hash> passed_over(const std::vector<document::LogEntry>& log,
                                       const document::EntryAllowed& allowed,
                                       std::optional<std::int64_t> version) const override {
    ++whole_logs;
    return rule_->passed_over(log, allowed, afresh_ ? std::nullopt : version);
  }
  std::shared_ptr<const document::RememberedLog> remembered(const document::Hash& root,
                                                            std::int64_t version) const override {
    return afresh_ ? nullptr : rule_->remembered(root, version);
  }
  void remember(const document::Hash& root, std::int64_t version,
                std::shared_ptr<const document::RememberedLog> log) const override {
    if (!afresh_) rule_->remember(root, version, std::move(log));
  }
  std::optional<std::string> never_counts(const document::LogEntry& entry) const override {
    return rule_->never_counts(entry);
  }
  std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const LogReader& log,
                                                                  const document::EntryAllowed& allowed,
                                                                  const document::Document& before,
                                                                  const document::Document* after) const override {
    return rule_->envelope_notes(log, allowed, before, after);
  }

 private:
  bool afresh_;
  std::shared_ptr<const document::LogRule> rule_ = identity_log_rule();
};

}  // namespace velk::dashboard::testing
