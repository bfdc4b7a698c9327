// RequestPool: where the requests that linked peers make of this node
// ("document.discover", "document.pull", "document.find") are served. A few
// worker threads, made when first needed, take the peers in turn, one request
// of a peer at a time; a peer has one request running at most and a short
// queue behind it. A request past that queue is refused at once, so however
// fast a peer sends, the threads stay few, the queue stays short and every
// other peer is served next. A peer's requests run in the order they came,
// so its answers leave in that order too.
//
// Thread-safe. Workers hold only the pool's shared state: a job may drop the
// last reference to the pool itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace velk::sdk {

// Worker threads of the pool, at most.
inline constexpr std::size_t kServedWorkers = 4;
// Requests of one peer waiting behind its running one, at most.
inline constexpr std::size_t kServedQueuePerPeer = 16;

struct RequestPoolLimits {
  std::size_t workers = kServedWorkers;
  std::size_t queued_per_peer = kServedQueuePerPeer;
};

class RequestPool {
 public:
  using Job = std::function<void()>;
  // Starts a thread running `body`; throws (std::system_error) when it cannot.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  using Limits = RequestPoolLimits;

  explicit RequestPool(Limits limits = {}, ThreadStarter start = {});
  // Workers end once their current job has; queued jobs are dropped unrun.
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  enum class Submitted {
    Queued,    // the job will run
    Full,      // the peer's queue is full; the job was dropped
    NoThread,  // no worker exists and none could be made; the job was dropped
  };
  // Queues `job` for `peer` (any id that tells peers apart). A job that
  // throws ends itself only.
  Submitted submit(std::uint64_t peer, Job job);

  std::size_t threads() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);

  const Limits limits_;
  const ThreadStarter start_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;  // guarded by the state's mutex
};

}  // namespace velk::sdk
