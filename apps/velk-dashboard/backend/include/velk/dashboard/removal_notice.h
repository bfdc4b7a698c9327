// A device removed from one of our identities hears of it before our core
// lets go of it. The core refuses a removed signer's links at once, and a
// removed device that cannot pull the identity document never learns why
// nothing it does counts any more. So while the removed device is linked
// here and has not yet been sent the entries that removed it, its signer
// stays in the core, for at most kWindow after this device first saw the
// removal; once they went out to it, kGrace more lets them reach it. The
// store refuses what the removed device signs after its removal in the
// meantime, as it does everywhere.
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

#include "velk/document/hash.h"
#include "velk/sdk/peer_address.h"
#include "velk/sdk/sync/sync_items.h"

namespace velk::dashboard {

class RemovalNotice {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Asks for a signer push once `delay` has passed.
  using PushAfter = std::function<void(std::chrono::milliseconds delay)>;

  static constexpr std::chrono::seconds kWindow{30};
  static constexpr std::chrono::seconds kGrace{2};

  explicit RemovalNotice(PushAfter push_after, Clock clock = std::chrono::steady_clock::now)
      : push_after_(std::move(push_after)), clock_(std::move(clock)) {}

  // Whether the signer `signer` (hex id) of our identity `uid` (hex), which
  // its document removed by `removal` (the hashes of the entries that did),
  // stays in the core for now; `hosts`: the hosts (hex ids) of its links here.
  bool keep(const std::string& uid, const std::string& signer, const std::set<document::Hash>& removal,
            const std::set<std::string>& hosts);
  // What went out to `peer` in one answer.
  void served(const sdk::PeerAddress& peer, std::span<const sdk::sync::LogEntry> sent);

 private:
  struct Pending {
    std::set<document::Hash> unsent;
    std::set<std::string> hosts;
    std::chrono::steady_clock::time_point since;
    std::optional<std::chrono::steady_clock::time_point> sent_at;
  };
  using Key = std::pair<std::string, std::string>;  // (uid, signer), hex

  PushAfter push_after_;
  Clock clock_;
  std::mutex mutex_;
  std::map<Key, Pending> pending_;
};

}  // namespace velk::dashboard
