// App: an application's live, logged-in link to the core. One reader thread
// per App reads every frame the core sends: it turns the core's "peer",
// "frame" and "writable" pushes into AppEvents, hands everything else to the
// RpcClient, and, when the link breaks and a ReconnectSpec was given,
// reconnects to the core's socket with a back-off of 1, 2, 4, 5, 5... seconds
// (on the options' clock), logs in again and swaps the new socket in under
// the same RpcClient. Destroying the App stops and joins the reader.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velk/base/result.h"
#include "velk/sdk/app_event.h"
#include "velk/sdk/core_ops.h"
#include "velk/base/guarded.h"
#include "velk/sdk/hello.h"
#include "velk/sdk/rpc_client.h"

namespace velk::sdk {

struct ReconnectSpec {
  ConnectOptions options;
  std::string socket_path;
  std::string app_name;
};

// A duplicate of the link's socket that another thread may shut down to wake
// the reader wherever it blocks. Owns its descriptor.
class ShutdownHandle {
 public:
  explicit ShutdownHandle(int fd) : fd_(fd) {}
  ~ShutdownHandle();
  // Closes the held descriptor and holds `fd` instead; closes `fd` when the
  // lock is poisoned.
  void swap_in(int fd);
  void shutdown_both();

 private:
  Guarded<int> fd_;
};

class App {
 public:
  // For the in-process slot: logs in on a duplicate of `fd` (the caller
  // keeps its own descriptor). The slot is never made again, so when the
  // core also listens on a Unix socket, `core_socket` names it and a lost
  // link reconnects there; without it a lost link stays lost.
  static Result<std::unique_ptr<App>, SdkError> connect_fd(int fd, const std::string& app_name,
                                                            ConnectOptions options,
                                                            std::optional<std::string> core_socket = std::nullopt);
  // Opens the app vault when the credential is unresolved, logs in on `fd`
  // and starts the reader. Owns `fd` (closed on failure).
  static Result<std::unique_ptr<App>, SdkError> connect_with_credential(
      int fd, const std::string& app_name, ConnectOptions options, std::optional<ReconnectSpec> spec);
  // Connects to the core's Unix socket at `path`, logs in and starts the
  // reader with reconnection to the same path.
  static Result<std::unique_ptr<App>, SdkError> connect_socket(const std::string& path,
                                                                const std::string& app_name,
                                                                ConnectOptions options);
  // Starts the reader on a logged-in socket, or on a placeholder whose peer
  // is closed so that the reader connects through `spec` by itself.
  static Result<std::unique_ptr<App>, SdkError> start(int fd, std::optional<ReconnectSpec> spec,
                                                      const Key32Bytes& app_id,
                                                      std::shared_ptr<Clock> clock = system_clock());

  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::shared_ptr<RpcClient>& rpc() const { return client_; }
  EventChannel& events() { return *events_; }
  const Key32Bytes& app_id() const { return app_id_; }

  // "identity.list", decoded.
  Result<std::vector<IdentityInfo>, SdkError> identity_list();
  // "peer.send"; the core's 507 is OutBufferFull, not an error.
  Result<PeerSendOutcome, SdkError> send_to_peer(const PeerAddress& peer, const Bytes& payload);

  // The local identity cache: refilled by local_identities, filled on first
  // use by local_identity. Read under the lock the application keeps its
  // App behind.
  Result<void, SdkError> local_identities();
  Result<std::optional<IdentityInfo>, SdkError> local_identity(const Bytes& uid);
  // "{identity}:{host}" for log lines: own devices by name, others by the
  // first 8 hex digits of ruid and rhid.
  std::string peer_display_label(const PeerAddress& peer);

 private:
  App() = default;

  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<RpcClient> client_;
  std::shared_ptr<ShutdownHandle> shutdown_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread reader_;
  // Shorter ids first, then bytewise: any strict order will do for lookups.
  struct BytesLess {
    bool operator()(const Bytes& a, const Bytes& b) const {
      if (a.size() != b.size()) return a.size() < b.size();
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return a[i] < b[i];
      }
      return false;
    }
  };
  std::optional<std::map<Bytes, IdentityInfo, BytesLess>> identities_;
  Key32Bytes app_id_{};
};

// A connected close-on-exec Unix stream socket, or -1.
int connect_unix(const std::string& path);

// The body of a "sync-peer-signals" thread: subscribes to "signals" on a
// peer's client and calls `spawn_pull(route)` once the peer opened the
// subscription ("ok") and for every "document.changed".
void watch_peer_signals(const std::string& route, const std::shared_ptr<RpcClient>& client,
                        const std::function<void(const std::string&)>& spawn_pull);

}  // namespace velk::sdk
