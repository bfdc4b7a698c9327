#include "velk/sdk/sync_engine/reply_budget.h"

#include <span>

#include "velk/cbor/codec.h"
#include "velk/sdk/sync_engine/puller.h"

namespace velk::sdk {

cbor::Value encode_fitting_items(const std::vector<sync::LogEntry>& entries, std::size_t budget) {
  cbor::Value all = sync::encode_sync_items(entries);
  if (!all.is_array() || all.as_array().size() != entries.size()) return all;
  std::size_t used = 0;
  std::size_t keep = 0;  // entries up to the last group boundary that fits
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool boundary = i > 0 && entry_cursor(entries[i]) != entry_cursor(entries[i - 1]);
    if (boundary) keep = i;
    auto bytes = cbor::encode(all.as_array()[i]);
    used += bytes.ok() ? bytes.value().size() : 0;
    if (used > budget) {
      if (keep == 0) {
        // The first group is over the budget alone: it goes whole.
        while (i + 1 < entries.size() && entry_cursor(entries[i + 1]) == entry_cursor(entries[0])) ++i;
        keep = i + 1;
      }
      all.as_array().resize(keep);
      return all;
    }
  }
  return all;
}

}  // namespace velk::sdk
