// Agents with recording callbacks, and a loop that serves several of them the
// way the core's loop does: wait on their descriptors up to the nearest
// timeout, then poll each.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "velk/ice/agent.h"

namespace velk::ice::test {

struct Recorder {
  std::vector<AgentState> states;
  std::vector<std::string> candidates;
  bool gathering_done = false;
  std::vector<std::string> received;

  static AgentCallbacks callbacks() {
    AgentCallbacks cb;
    cb.on_state = [](Agent&, AgentState s, void* u) { static_cast<Recorder*>(u)->states.push_back(s); };
    cb.on_candidate = [](Agent&, std::string_view line, void* u) {
      static_cast<Recorder*>(u)->candidates.emplace_back(line);
    };
    cb.on_gathering_done = [](Agent&, void* u) { static_cast<Recorder*>(u)->gathering_done = true; };
    cb.on_recv = [](Agent&, const uint8_t* d, size_t n, void* u) {
      static_cast<Recorder*>(u)->received.emplace_back(reinterpret_cast<const char*>(d), n);
    };
    return cb;
  }
};

// Serves the agents until `done` holds or `limit` of real time passed.
inline bool serve(const std::vector<Agent*>& agents, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::vector<pollfd> fds;
    uint64_t timeout = 10;
    for (Agent* a : agents) {
      fds.push_back({a->descriptor(), POLLIN, 0});
      timeout = std::min(timeout, a->next_timeout_ms());
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(timeout));
    for (Agent* a : agents) a->poll();
  }
  return true;
}

}  // namespace velk::ice::test
