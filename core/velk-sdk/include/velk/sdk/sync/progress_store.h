// How far each document root has been pulled from each peer, per local
// identity: the cursor store the puller reads before a pull, sets after it
// and flushes at the end of every pull run.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velk/document/hash.h"

namespace velk::sdk::sync {

using Bytes = std::vector<std::uint8_t>;

// Which cursors a start over resets, by the peer text they were set for.
// Empty: every cursor.
using PeerFilter = std::function<bool(std::string_view peer)>;

// Shared by reference counting (std::shared_ptr) among the runner and its
// pullers, and called from several tasks at once. None of the operations
// reports a failure: an implementation prints and absorbs its own.
class SyncProgressStore {
 public:
  virtual ~SyncProgressStore() = default;
  // The cursor of (uid, root, peer); 0 when none is known.
  virtual std::int64_t get(const Bytes& uid, const document::Hash& root, std::string_view peer) = 0;
  // Replaces the cursor, whether the new one is larger or smaller.
  virtual void set(const Bytes& uid, const document::Hash& root, std::string_view peer,
                   std::int64_t cursor) = 0;
  // Makes the cursors set so far durable (where the store is durable at all).
  // False when some may not be: the next flush tries them again. The puller
  // goes on either way; only what must wait until the cursors are stored
  // (SyncEngine::start_over_if_refusals_lifted) asks.
  virtual bool flush() = 0;
  // Every cursor of the peers `of_peer` names back to 0, so that they offer
  // everything again (entries refused earlier may be taken now); durable at
  // the next flush.
  virtual void start_over(const PeerFilter& of_peer) = 0;
};

// "{uid hex}:{root hex}:{peer}", lower-case hex; the peer text as given,
// ':' included. Keys compare as exact text.
std::string progress_key(const Bytes& uid, const document::Hash& root, std::string_view peer);
// The peer text of a key: what follows its second ':'.
std::string_view progress_key_peer(std::string_view key);

// Cursors for the life of the process, for when no durable store is at hand.
class MemoryProgress final : public SyncProgressStore {
 public:
  std::int64_t get(const Bytes& uid, const document::Hash& root, std::string_view peer) override;
  void set(const Bytes& uid, const document::Hash& root, std::string_view peer,
           std::int64_t cursor) override;
  bool flush() override { return true; }
  void start_over(const PeerFilter& of_peer) override;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> cursors_;  // by progress_key
};

}  // namespace velk::sdk::sync
