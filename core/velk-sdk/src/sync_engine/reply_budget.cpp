#include "velk/sdk/sync_engine/reply_budget.h"

#include <span>

#include "velk/cbor/codec.h"
#include "velk/sdk/sync_engine/puller.h"

namespace velk::sdk {

std::size_t encoded_entry_size(const sync::LogEntry& entry) {
  cbor::Value one = sync::encode_sync_items(std::span<const sync::LogEntry>(&entry, 1));
  if (!one.is_array() || one.as_array().size() != 1) return 0;
  auto bytes = cbor::encode(one.as_array()[0]);
  return bytes.ok() ? bytes.value().size() : 0;
}

cbor::Value encode_fitting_items(const std::vector<sync::LogEntry>& entries, std::size_t budget) {
  // Only the entries that go out are encoded: a discover answer can have
  // thousands more behind the first frame.
  std::size_t used = 0;
  std::size_t keep = 0;  // entries up to the last group boundary that fits
  std::size_t end = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool boundary = i > 0 && entry_cursor(entries[i]) != entry_cursor(entries[i - 1]);
    if (boundary) keep = i;
    used += encoded_entry_size(entries[i]);
    if (used > budget) {
      if (keep == 0) {
        // The first group is over the budget alone: it goes whole.
        while (i + 1 < entries.size() && entry_cursor(entries[i + 1]) == entry_cursor(entries[0])) ++i;
        keep = i + 1;
      }
      end = keep;
      break;
    }
  }
  return sync::encode_sync_items(std::span<const sync::LogEntry>(entries.data(), end));
}

}  // namespace velk::sdk
