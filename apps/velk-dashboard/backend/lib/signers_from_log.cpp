#include "velk/dashboard/signers_from_log.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "identity_log_entry.h"
#include "identity_answer.h"
#include "identity_log_cache.h"
#include "velk/document/document.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/update.h"

namespace velk::dashboard {

namespace {

using document::Hash;
using document::LogEntry;

cbor::Value bytes_value(std::span<const std::uint8_t> bytes) {
  return cbor::Value::bytes(Bytes(bytes.begin(), bytes.end()));
}

class IdentityLogRule final : public document::LogRule {
 public:
  std::set<Hash> passed_over(const std::vector<LogEntry>& merge_ordered, const document::EntryAllowed& allowed,
                             std::optional<std::int64_t> version) const override {
    if (merge_ordered.empty()) return {};
    return identity_rule::answer_of(merge_ordered, allowed, version)->passed_over();
  }

  // Walked a page at a time (identity_read_log.h): an answer holds what
  // each entry tells the rule and one body at a time, not the log.
  std::optional<std::set<Hash>> passed_over_in_pages(const document::LogWalk& log,
                                                     const document::EntryAllowed& allowed,
                                                     std::optional<std::int64_t> version) const override {
    const auto answer = identity_rule::answer_of(log, allowed, version);
    if (!answer) return std::nullopt;
    return answer->passed_over();
  }

  std::shared_ptr<const document::RememberedLog> remembered(const Hash& root, std::int64_t version) const override {
    return identity_rule::remembered_answer(root, version);
  }

  void remember(const Hash& root, std::int64_t version,
                std::shared_ptr<const document::RememberedLog> log) const override {
    if (auto answer = std::dynamic_pointer_cast<const identity_rule::RememberedIdentityLog>(log)) {
      identity_rule::remember_answer(root, version, std::move(answer));
    }
  }

  std::optional<std::string> never_counts(const LogEntry& entry) const override {
    return identity_rule::read_entry(entry, Bytes(entry.root.bytes().begin(), entry.root.bytes().end())).never_counts;
  }

  // Judged by what an edit changes in the document as it stands, not by
  // how it is spelled: it changes who may write when the signers listed,
  // the write rules, the parent or the type come out otherwise (a $pull of
  // an id no one lists, a listing already listed, a value set to itself
  // change nothing). Past a peer's bound only a removal of a signer listed
  // now, signed by one listed now, is needed: a listing, a removal of
  // nobody and a removed signer's entry are weighed as any other.
  Need needs(const document::Document& envelope, const std::vector<document::Signature>& signatures,
             const document::Document& current) const override {
    const auto root = envelope.root() ? envelope.root() : envelope.prev();
    const cbor::Value* raw = envelope.get("update");
    if (!root || raw == nullptr) return Need::Nothing;  // a genesis is weighed as any other
    auto update = document::parse_update(*raw);
    if (!update) return Need::Nothing;
    auto applied = document::apply_update(current.value(), update.value());
    if (!applied || !applied.value()) return Need::Nothing;  // a deletion
    auto after = document::Document::from_value(std::move(*applied.value()));
    if (!after) return Need::Nothing;
    const auto listed = identity_rule::listed_signers(current);
    const auto listed_after = identity_rule::listed_signers(after.value());
    const auto same = [&](const char* field) {
      const cbor::Value* was = current.get(field);
      const cbor::Value* is = after->get(field);
      return was == nullptr ? is == nullptr : is != nullptr && *was == *is;
    };
    if (listed == listed_after && same("write") && same("parent") && same("_type")) return Need::Nothing;
    const bool removes = std::any_of(listed.begin(), listed.end(),
                                     [&](const auto& signer) { return !listed_after.contains(signer.first); });
    const Bytes identity(root->bytes().begin(), root->bytes().end());
    const bool by_listed = std::any_of(signatures.begin(), signatures.end(), [&](const document::Signature& s) {
      return s.uid == identity && s.signer_id && listed.contains(*s.signer_id);
    });
    return removes && by_listed ? Need::PastTheBound : Need::WhateverItRenders;
  }

  // An edit that removes signers names them, and keeps their entries that
  // count here now (of which the rule keeps none that changes the write
  // rules, the parent or the type).
  std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const LogReader& read_log,
                                                                  const document::EntryAllowed& allowed,
                                                                  const document::Document& before,
                                                                  const document::Document* after) const override {
    if (after == nullptr) return {};
    const auto now = identity_rule::listed_signers(*after);
    std::set<Bytes> removed;
    for (const auto& [id, key] : identity_rule::listed_signers(before)) {
      if (!now.contains(id)) removed.insert(id);
    }
    if (removed.empty()) return {};
    const std::vector<LogEntry> log = read_log();
    const SignersFromLog history = signers_from_log(log, allowed);
    cbor::Array kept;
    for (const LogEntry& entry : log) {
      if (history.passed_over.contains(entry.hash)) continue;
      const std::set<Bytes> signers = identity_rule::identity_signers_of(entry);
      if (std::any_of(signers.begin(), signers.end(), [&](const Bytes& s) { return removed.contains(s); })) {
        kept.push_back(bytes_value(entry.hash.bytes()));
      }
    }
    cbor::Array named;
    for (const Bytes& id : removed) named.push_back(cbor::Value::bytes(id));
    return {{kRemovedSigners, cbor::Value::array(std::move(named))}, {kKeptEntries, cbor::Value::array(std::move(kept))}};
  }
};

}  // namespace

SignersFromLog signers_from_log(const std::vector<LogEntry>& merge_ordered, const document::EntryAllowed& allowed) {
  return identity_rule::answer_log(merge_ordered, allowed).history;
}

std::shared_ptr<const document::LogRule> identity_log_rule() { return std::make_shared<IdentityLogRule>(); }

}  // namespace velk::dashboard
