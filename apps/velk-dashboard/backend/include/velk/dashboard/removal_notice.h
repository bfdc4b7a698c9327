// A device removed from one of our identities hears of it from us. The core
// refuses a removed signer's links, and a removed device that cannot pull
// the identity document never learns why nothing it does counts any more.
// So when the removed device is linked here, its signer leaves the core at
// once (its signatures stop counting, and it cannot link again) but the
// links it has stay open until the entries that removed it went out to it,
// then kGrace more for them to reach it; kWindow after the removal at most.
// A notice is given once per removed signer in the life of the process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velk/document/hash.h"
#include "velk/sdk/peer_address.h"
#include "velk/sdk/sync/sync_items.h"

namespace velk::dashboard {

class RemovalNotice {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Asks for a signer push once `delay` has passed.
  using PushAfter = std::function<void(std::chrono::milliseconds delay)>;
  using Key = std::pair<std::string, std::string>;  // (identity uid, signer id), hex

  static constexpr std::chrono::seconds kWindow{30};
  static constexpr std::chrono::seconds kGrace{2};

  explicit RemovalNotice(PushAfter push_after, Clock clock = std::chrono::steady_clock::now)
      : push_after_(std::move(push_after)), clock_(std::move(clock)) {}

  // Whether the signer `signer` of our identity `uid`, removed by the
  // entries `removal` and linked here from `hosts` (hex host ids), leaves
  // the core with its links kept open: a notice starts. Never twice for
  // one signer, and never without a link or the entries.
  bool open(const std::string& uid, const std::string& signer, const std::set<document::Hash>& removal,
            const std::set<std::string>& hosts);
  // What went out to `peer` in one answer.
  void served(const sdk::PeerAddress& peer, std::span<const sdk::sync::LogEntry> sent);
  // The notices now over, each given once: their signers' links are to end.
  std::vector<Key> due();

 private:
  struct Notice {
    std::set<document::Hash> unsent;
    std::set<std::string> hosts;
    std::chrono::steady_clock::time_point since;
    std::optional<std::chrono::steady_clock::time_point> sent_at;
    bool over = false;
  };

  PushAfter push_after_;
  Clock clock_;
  std::mutex mutex_;
  std::map<Key, Notice> notices_;
};

}  // namespace velk::dashboard
