/*
 * Remembers which entries of a log have no prev or edit the signer list, so that a growing log
 * need not be read whole each time. catch_up() must run first to file the hashes; entries() then
 * loads those entries.
 */
#include "velk/dashboard/signer_edit_log.h"

#include <algorithm>

#include "identity_log_entry.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::dashboard {

// On a failed read, what was filed stays and the next call goes on from received_. Hashes are kept
// in sets, so an entry read twice counts once.
bool SignerEditLog::catch_up(document::PersistenceBackend& db, const document::Hash& root, bool paged) {
  for (;;) {
    auto page = paged ? db.log_received_page_of({root}, received_, std::nullopt, kPage)
                      : db.log_received_since(root, received_);
    if (!page) return false;
    for (const document::LogEntry& entry : page.value()) {
      received_ = std::max(received_, entry.received_at);
      if (!entry.prev) {
        genesis_.insert(entry.hash);
        continue;
      }
      auto envelope = document::Document::from_cbor(entry.cbor);
      if (envelope && identity_rule::edits_signers(envelope.value())) edits_.insert(entry.hash);
    }
    // A page shorter than kPage is the last one.
    if (!paged || page->size() < kPage) return true;
  }
}

// One entry that cannot be loaded gives nullopt instead of a list with a gap.
std::optional<std::vector<document::LogEntry>> SignerEditLog::entries(
    document::PersistenceBackend& db, const std::set<document::Hash>& passed_over) const {
  std::vector<document::LogEntry> out;
  const auto read = [&](const document::Hash& hash) {
    auto entry = db.get_log_entry(hash);
    if (!entry || !entry.value()) return false;
    out.push_back(std::move(*entry.value()));
    return true;
  };
  for (const document::Hash& hash : genesis_) {
    if (!read(hash)) return std::nullopt;
  }
  for (const document::Hash& hash : edits_) {
    if (!passed_over.contains(hash) && !read(hash)) return std::nullopt;
  }
  std::sort(out.begin(), out.end(), document::merge_order_less);
  return out;
}

}  // namespace velk::dashboard
