// What a syncing peer may see: its share context, the visibility test of one
// document, and the discovery of log entries of the documents it may see.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/document.h"
#include "velk/document/editing/filter.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/hooks.h"
#include "velk/document/persistence.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::document {

// Built per request for one peer; holds the store's loader by value.
struct ShareContext {
  std::vector<std::string> tokens;  // the tokens the peer holds
  std::shared_ptr<ShareResolver> share_resolver;  // null: none installed
  std::function<std::optional<Document>(const Hash&)> loader;  // empty: none
  std::function<std::vector<std::string>(const Document&, const Hash&,
                                         const std::optional<std::string>&)>
      access_keys;
};

Result<ShareContext, StoreError> types_visible_to(const DocumentStore& store,
                                                  std::span<const std::uint8_t> peer);

// Never fails: a missing parent or loader, or a cycle, means not visible.
bool share_visible(std::span<const std::uint8_t> peer, const Hash& hash, const Document& document,
                   const ShareContext& context);

// Appends HasKey("share.users", peer_hex).
EditFilter share_users_filter(EditFilter filter, const std::string& peer_hex);

// Entries received after `since` of the documents shared with the peer by
// users or self (and trashed ones), ascending received_at.
Result<std::vector<LogEntry>, StoreError> discover_visible(const DocumentStore& store,
                                                           std::span<const std::uint8_t> peer,
                                                           const std::optional<Bytes>& local_uid,
                                                           std::int64_t since);

// The same over documents of the named types, public ones included.
Result<std::vector<LogEntry>, StoreError> discover_typed(const DocumentStore& store,
                                                         std::span<const std::uint8_t> peer,
                                                         const std::optional<Bytes>& local_uid,
                                                         std::int64_t since,
                                                         const std::vector<std::string>& types);

// Both discoveries merged, ascending received_at; a failure counts as empty.
// It reads the log a page at a time from `since` and judges each root once,
// so an answer costs what it holds, not the whole store: with `enough_bytes`
// it ends at the first change of received_at after its entries (data and
// signatures) passed about that many bytes (a reply holds no more, and the peer asks again from where
// it ends).
std::vector<SyncItem> discover_entries(const DocumentStore& store,
                                       std::span<const std::uint8_t> peer,
                                       const std::optional<Bytes>& local_uid, std::int64_t since,
                                       const std::vector<std::string>& types,
                                       std::size_t enough_bytes = SIZE_MAX);

}  // namespace velk::document
