// The client side of sync for one session: discover what the peer lets us
// see, pull the log of every root the application wants, inject every entry,
// keep per-root cursors and tell the application whether anything changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velk/sdk/sync/sync_items.h"

namespace velk::sdk {

class SyncEngine;

// How far one reply batch may move its cursor. The cursor advances over
// whole groups of entries sharing a cursor value and stops before the group
// of the first entry that was held back.
struct BatchCursor {
  int64_t committed = 0;       // the cursor the request was sent with, at first
  std::optional<int64_t> last;  // cursor value of the latest entry seen
  bool held = false;            // an entry may not be skipped

  explicit BatchCursor(int64_t since) : committed(since) {}
  // Call before injecting an entry with cursor value `c`.
  void see(int64_t c);
  int64_t result() const { return !held && last ? *last : committed; }
};

// receivedAt when present, else time.
int64_t entry_cursor(const sync::LogEntry& entry);

// The puller task: runs pull runs until one ends with the session's `again`
// clear or the session gone.
void pull_from_peer(const std::shared_ptr<SyncEngine>& engine, const std::string& key);

}  // namespace velk::sdk
