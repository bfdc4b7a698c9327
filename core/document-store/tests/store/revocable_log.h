// A log rule for tests that keeps its answers per version of a root's log,
// as the identity document's rule does: an entry whose envelope names
// earlier entries under "revokes" passes them over, as a removal passes
// over a removed device's entries; it vouches for any other entry as the
// log's last, since that changes what no other entry counts as, and tells
// that an entry a logged one already names, itself naming none, counts
// nowhere and changes nothing (a removed device's entry relayed after its
// removal), and that a named entry stays passed over whatever comes before
// it. It needs an entry that names others whatever it renders, and past a
// peer's bound too when the document as it stands lists signers and the
// entry is signed as its writer (a listed signer's removal, as the
// identity's rule has it). It counts the logs it judged whole.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velk/document/document.h"
#include "velk/document/log_rule.h"

namespace velk::document::testing {

class RevocableLog final : public LogRule {
 public:
  mutable std::atomic<int> whole_logs{0};
  // Run before each walk of a log whose answer is to be remembered under a
  // version, none being remembered for it.
  std::function<void()> before_remembered_walk;

  std::set<Hash> passed_over(const std::vector<LogEntry>& log, const EntryAllowed&,
                             std::optional<std::int64_t> version) const override {
    if (log.empty()) return {};
    return judged(
        log.front().hash,
        [&log](const std::function<void(const LogEntry&)>& each) {
          for (const LogEntry& entry : log) each(entry);
          return true;
        },
        version);
  }
  // Walked a page at a time, it keeps the hashes removals name, not the log.
  std::optional<std::set<Hash>> passed_over_in_pages(const LogWalk& log, const EntryAllowed&,
                                                     std::optional<std::int64_t> version) const override {
    bool whole = true;
    std::set<Hash> out = judged(
        log.root(),
        [&log, &whole](const std::function<void(const LogEntry&)>& each) { return whole = log.walk(each); }, version);
    if (!whole) return std::nullopt;
    return out;
  }
  std::shared_ptr<const RememberedLog> remembered(const Hash& root, std::int64_t version) const override {
    std::lock_guard lock(mutex_);
    auto found = kept_.find({root, version});
    return found == kept_.end() ? nullptr : found->second;
  }
  void remember(const Hash& root, std::int64_t version, std::shared_ptr<const RememberedLog> log) const override {
    std::lock_guard lock(mutex_);
    kept_[{root, version}] = std::move(log);
  }
  // A removal may be needed whatever it renders; any other entry is weighed.
  Need needs(const Document& envelope, const std::vector<Signature>& signatures,
             const Document& current) const override {
    if (envelope.get("revokes") == nullptr) return Need::Nothing;
    const cbor::Value* listed = current.get("signers");
    const auto writer = current.uid();
    const bool by_writer = writer && std::any_of(signatures.begin(), signatures.end(),
                                                 [&](const Signature& s) { return s.uid == *writer; });
    const bool lists = listed != nullptr && listed->is_array() && !listed->as_array().empty();
    return lists && by_writer ? Need::PastTheBound : Need::WhateverItRenders;
  }
  std::optional<std::string> never_counts(const LogEntry&) const override { return std::nullopt; }
  std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const LogReader&, const EntryAllowed&,
                                                                  const Document&, const Document*) const override {
    return {};
  }

 private:
  class Answer final : public RememberedLog {
   public:
    Answer(std::set<Hash> passed_over, std::optional<Hash> last) : passed(std::move(passed_over)), last_(last) {}
    bool changes_nothing(const Hash&) const override { return false; }
    std::shared_ptr<const RememberedLog> with_inert(const LogEntry& entry) const override {
      auto envelope = Document::from_cbor(entry.cbor);
      if (!passed.contains(entry.hash) || !envelope || envelope->get("revokes") != nullptr) return nullptr;
      return std::make_shared<Answer>(passed, last_);
    }
    std::shared_ptr<const RememberedLog> with_last(const PlacedEntry& placed) const override {
      if (placed.envelope.get("revokes") != nullptr) return nullptr;
      return std::make_shared<Answer>(passed, placed.entry.hash);
    }
    bool counted_as_last(const Hash& hash) const override { return last_ == hash; }
    // Named by a removal, an entry stays passed over whatever comes before it.
    bool stays_passed_over(const Hash& hash) const override { return passed.contains(hash); }

    const std::set<Hash> passed;

   private:
    std::optional<Hash> last_;
  };

  std::set<Hash> judged(const Hash& root, const std::function<bool(const std::function<void(const LogEntry&)>&)>& walk,
                        std::optional<std::int64_t> version) const {
    if (version) {
      if (auto known = std::dynamic_pointer_cast<const Answer>(remembered(root, *version))) return known->passed;
      if (before_remembered_walk) before_remembered_walk();
    }
    ++whole_logs;
    std::set<Hash> out;
    const bool whole = walk([&out](const LogEntry& entry) {
      auto envelope = Document::from_cbor(entry.cbor);
      const cbor::Value* named = envelope ? envelope->get("revokes") : nullptr;
      if (named == nullptr || !named->is_array()) return;
      for (const cbor::Value& hash : named->as_array()) {
        if (!hash.is_bytes()) continue;
        if (auto named_hash = Hash::from_bytes(hash.as_bytes())) out.insert(*named_hash);
      }
    });
    if (version && whole) remember(root, *version, std::make_shared<Answer>(out, std::nullopt));
    return out;
  }

  mutable std::mutex mutex_;
  mutable std::map<std::pair<Hash, std::int64_t>, std::shared_ptr<const RememberedLog>> kept_;
};

}  // namespace velk::document::testing
