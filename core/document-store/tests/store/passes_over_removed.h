// A log rule for tests: passes over every entry marked "removed", as the
// identity document's rule passes over a removed device's entries made
// after its removal.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velk/document/document.h"
#include "velk/document/log_rule.h"

namespace velk::document::testing {

class PassesOverRemoved final : public LogRule {
 public:
  std::set<Hash> passed_over(const std::vector<LogEntry>& log, const EntryAllowed&,
                             std::optional<std::int64_t>) const override {
    std::set<Hash> out;
    for (const LogEntry& entry : log) {
      auto envelope = Document::from_cbor(entry.cbor);
      if (envelope && envelope->get("removed") != nullptr) out.insert(entry.hash);
    }
    return out;
  }
  std::optional<std::string> never_counts(const LogEntry&) const override { return std::nullopt; }
  std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const LogReader&, const EntryAllowed&,
                                                                  const Document&, const Document*) const override {
    return {};
  }
};

}  // namespace velk::document::testing
