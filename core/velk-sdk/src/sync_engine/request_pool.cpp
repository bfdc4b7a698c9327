#include "velk/sdk/sync_engine/request_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace velk::sdk {

struct RequestPool::State {
  struct PeerQueue {
    std::deque<Job> jobs;
    bool running = false;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_map<std::uint64_t, PeerQueue> peers;  // peers with a job queued or running
  std::deque<std::uint64_t> ready;  // peers with a job queued and none running, in turn
  std::size_t idle = 0;             // workers waiting for a job
  bool stopping = false;
};

RequestPool::RequestPool(Limits limits, ThreadStarter start)
    : limits_(limits),
      start_(start ? std::move(start)
                   : ThreadStarter([](std::function<void()> body) { return std::thread(std::move(body)); })),
      state_(std::make_shared<State>()) {}

RequestPool::~RequestPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    threads.swap(threads_);
  }
  state_->cv.notify_all();
  for (auto& t : threads) {
    // The last reference may be dropped by a job on a worker: that worker
    // cannot join itself, and ends on its own once the job returns.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::size_t RequestPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return threads_.size();
}

RequestPool::Submitted RequestPool::submit(std::uint64_t peer, Job job) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  auto& queue = s.peers[peer];
  if (queue.jobs.size() >= limits_.queued_per_peer) return Submitted::Full;
  queue.jobs.push_back(std::move(job));
  if (!queue.running && queue.jobs.size() == 1) s.ready.push_back(peer);
  if (s.idle < s.ready.size() && threads_.size() < limits_.workers) {
    try {
      threads_.push_back(start_([state = state_] { work(state); }));
    } catch (...) {
      // With a worker left, the job waits for it; with none, nothing would
      // ever run it.
      if (threads_.empty()) {
        queue.jobs.pop_back();
        if (queue.jobs.empty() && !queue.running) {
          s.peers.erase(peer);
          s.ready.erase(std::remove(s.ready.begin(), s.ready.end(), peer), s.ready.end());
        }
        return Submitted::NoThread;
      }
    }
  }
  lock.unlock();
  s.cv.notify_one();
  return Submitted::Queued;
}

void RequestPool::work(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    ++s.idle;
    s.cv.wait(lock, [&s] { return s.stopping || !s.ready.empty(); });
    --s.idle;
    if (s.stopping) return;
    const std::uint64_t peer = s.ready.front();
    s.ready.pop_front();
    auto& queue = s.peers[peer];
    Job job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    queue.running = true;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A failed request costs that request only.
    }
    job = nullptr;  // what it holds is let go outside the lock
    lock.lock();
    auto it = s.peers.find(peer);
    if (it == s.peers.end()) continue;
    it->second.running = false;
    if (it->second.jobs.empty()) {
      s.peers.erase(it);
    } else {
      s.ready.push_back(peer);  // behind the peers already waiting
    }
  }
}

}  // namespace velk::sdk
