// A lock that writers get in the order they asked for it. A pulled reply
// commits in slices and asks again after each; with a plain mutex it could
// win every time and keep a waiting local write out for the whole reply.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace velk::document {

class FairTurn {
 public:
  FairTurn() = default;
  FairTurn(const FairTurn&) = delete;
  FairTurn& operator=(const FairTurn&) = delete;

  // Takes a place in line and waits for it. `on_wait`, when set, runs once
  // the place is taken and only when another writer is ahead, so that a
  // test learns the caller is in line.
  void lock(const std::function<void()>& on_wait = {});
  // Takes the turn only when nobody holds it or waits for it.
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable moved_;
  std::uint64_t next_ = 0;     // the place the next writer to ask gets
  std::uint64_t serving_ = 0;  // the place whose writer holds the turn, or gets it next
};

}  // namespace velk::document
