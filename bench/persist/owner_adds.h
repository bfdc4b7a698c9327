// The owner adding notes of its own on another thread, one every 2 ms,
// while a contact's entries are taken: how long its longest add waited and
// how many it made.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "bench_nodes.h"

namespace velk::document::bench {

class OwnerAdds {
 public:
  // Starts adding to `store` (with "note" registered) and returns once its
  // first adds have opened the tables; only the waits after that count.
  explicit OwnerAdds(DocumentStore& store) : thread_([this, &store] { run(store); }) {
    while (adds_ < 3) std::this_thread::yield();
    longest_us_ = 0;
    adds_ = 0;
  }
  ~OwnerAdds() { stop(); }
  OwnerAdds(const OwnerAdds&) = delete;
  OwnerAdds& operator=(const OwnerAdds&) = delete;

  // Stops adding; the figures stand still after it.
  void stop() {
    adding_ = false;
    if (thread_.joinable()) thread_.join();
  }
  double longest_add_ms() const { return static_cast<double>(longest_us_) / 1000; }
  int adds() const { return adds_; }

 private:
  void run(DocumentStore& store) {
    for (int n = 0; adding_; ++n) {
      Document d;
      d.set("uid", cbor::Value::bytes(kPuller));
      d.set("title", cbor::Value::text("own " + std::to_string(n)));
      d.set("tags", cbor::Value::array({}));
      const auto start = std::chrono::steady_clock::now();
      (void)add(store, "note", std::move(d), kPuller);
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      longest_us_ = std::max<std::int64_t>(longest_us_, us);
      ++adds_;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::atomic<bool> adding_{true};
  std::atomic<std::int64_t> longest_us_{0};
  std::atomic<int> adds_{0};
  std::thread thread_;  // last: it starts once the figures above exist
};

}  // namespace velk::document::bench
