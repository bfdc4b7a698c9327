#include "identity_read_log.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace velk::dashboard::identity_rule {

ReadLog::ReadLog(const document::LogWalk& log) : log_(&log) {
  const Bytes identity(log.root().bytes().begin(), log.root().bytes().end());
  std::set<Bytes> listed_before;
  // The place of each entry read so far: a removal passes over only entries
  // before it, so of its keep list it holds only those, by place.
  std::map<document::Hash, std::size_t> placed;
  ok_ = log.walk([&](const document::LogEntry& entry) {
    if (entries_.empty()) {
      if (auto genesis = document::Document::from_cbor(entry.cbor)) {
        for (const auto& [id, key] : listed_signers(genesis.value())) listed_before.insert(id);
        genesis_ = std::move(genesis).value();
      }
    }
    ReadEntry read = read_entry(entry, identity, &listed_before);
    if (read.has_update) read.update_at = update_place(entry).value_or(entry.cbor.size());
    for (const document::Hash& kept : read.keeps) {
      if (const auto at = placed.find(kept); at != placed.end()) read.kept.push_back(at->second);
    }
    std::sort(read.kept.begin(), read.kept.end());
    read.keeps = {};
    placed.emplace(read.hash, entries_.size());
    // An entry of the identity's whose every signer no entry before it
    // lists counts in no history, nor does what it lists: a removal naming
    // only keys such entries list removes nobody (a key the stolen laptop
    // listed in an entry dated before its own listing).
    const bool may_count = !read.by_identity || read.unsigned_entry ||
                           std::any_of(read.signers.begin(), read.signers.end(),
                                       [&](const Bytes& signer) { return listed_before.contains(signer); });
    if (may_count) {
      for (const auto& [id, key] : read.lists) listed_before.insert(id);
    }
    entries_.push_back(std::move(read));
  });
}

bool ReadLog::walk(const std::function<void(std::size_t, const document::LogEntry&)>& each) const {
  if (!ok_) return false;
  std::size_t at = 0;
  // The same entries in the same places, with what the answer reads of
  // their signatures: their bodies are their hashes'.
  const auto same = [&](const document::LogEntry& entry) {
    if (at >= entries_.size()) return false;
    const ReadEntry& read = entries_[at];
    return entry.hash == read.hash && entry.time == read.time &&
           (!read.has_update ||
            (identity_signers_of(entry) == read.signers && !entry.signatures.has_value() == read.unsigned_entry));
  };
  bool held = true;
  const bool whole = log_->walk([&](const document::LogEntry& entry) {
    if (!held) return;
    held = same(entry);
    if (held && at > 0) each(at, entry);
    ++at;
  });
  ok_ = whole && held && at == entries_.size();
  return ok_;
}

HeldLog::HeldLog(const std::vector<document::LogEntry>& merge_ordered)
    : log_(&merge_ordered), root_(merge_ordered.empty() ? document::Hash{} : merge_ordered.front().hash) {}

bool HeldLog::walk(const std::function<void(const document::LogEntry&)>& each) const {
  for (const document::LogEntry& entry : *log_) each(entry);
  return true;
}

}  // namespace velk::dashboard::identity_rule
