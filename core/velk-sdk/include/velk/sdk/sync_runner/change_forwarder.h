// ChangeForwarder: tells the peers subscribed to "signals" of the local
// changes they may see, on a thread of its own, so that the user's edit that
// made a change never waits for the peers to be judged or their frames to be
// made. Each notice names the documents (roots) that changed; a peer hears
// ["document.changed"] when it may see one of them under the identity it is
// linked for (peer_sees_any), and nothing otherwise: not of the owner's
// private documents, of this device's other identities, or of a purge.
// Notices that come while one is being judged and sent become one more
// notice naming all their documents: "document.changed" carries nothing, so
// one after the last change says all.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "velk/document/hash.h"
#include "velk/document/store.h"
#include "velk/sdk/rpc_server.h"
#include "velk/sdk/sync_engine/sync_server.h"

namespace velk::sdk {

class ChangeForwarder {
 public:
  // Who may be told: the peers' server, the table of the peers behind its
  // sessions, and the store that decides what each may see.
  struct Peers {
    std::shared_ptr<RpcServer> server;
    std::shared_ptr<PeerSessions> sessions;
    std::shared_ptr<const document::DocumentStore> store;
  };

  ChangeForwarder() = default;
  explicit ChangeForwarder(Peers peers);
  // Sends what was asked for, then joins the thread.
  ~ChangeForwarder();
  ChangeForwarder(const ChangeForwarder&) = delete;
  ChangeForwarder& operator=(const ChangeForwarder&) = delete;

  // From now on notices go to `peers`; the ones before had nobody to reach
  // (sync had not started) and were dropped.
  void attach(Peers peers);
  // Asks for the notice of a change to `roots`; returns at once. Without a
  // thread (none could be made) the notice is sent right here.
  void notify(std::vector<document::Hash> roots);
  // Returns once every notice asked for before the call has gone out.
  void wait_sent();

 private:
  void run();
  void send(const Peers& peers, const std::vector<document::Hash>& roots) const;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Peers> peers_;
  std::set<document::Hash> wanted_;  // the roots of the notices not yet taken
  std::uint64_t asked_ = 0;  // notices asked for since the start
  std::uint64_t sent_ = 0;   // of those, the ones that went out
  bool stopping_ = false;
  std::thread thread_;  // made at the first notice
};

}  // namespace velk::sdk
