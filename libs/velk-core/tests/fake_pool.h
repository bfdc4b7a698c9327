// A connection pool double for the loop, the event dispatcher and the
// duplicate rule: slots are plain facts, and every call the core makes on
// the pool is recorded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "velk/core/services.h"

namespace velk_test {

class fake_pool final : public velk_connection_pool {
 public:
  explicit fake_pool(int slots = 0) : slots_(static_cast<size_t>(slots)), used_(slots_.size()) {}

  velk_connection* put(int index, const velk_connection_facts& facts) {
    slots_[static_cast<size_t>(index)] = facts;
    used_[static_cast<size_t>(index)] = true;
    return conn(index);
  }
  velk_connection* conn(int index) {
    return reinterpret_cast<velk_connection*>(&slots_[static_cast<size_t>(index)]);
  }
  int index_of(const velk_connection* c) const {
    return static_cast<int>(reinterpret_cast<const velk_connection_facts*>(c) - slots_.data());
  }

  int size() const override { return static_cast<int>(slots_.size()); }
  velk_connection* at(int index) override { return used_[static_cast<size_t>(index)] ? conn(index) : nullptr; }
  velk_connection_facts facts(const velk_connection* c) const override {
    return slots_[static_cast<size_t>(index_of(c))];
  }
  void mark_connected(velk_connection* c) override {
    slots_[static_cast<size_t>(index_of(c))].connected = true;
    calls.push_back("connected " + std::to_string(index_of(c)));
  }
  void process_data(velk_connection* c) override { calls.push_back("data " + std::to_string(index_of(c))); }
  void close(velk_connection* c) override {
    int i = index_of(c);
    slots_[static_cast<size_t>(i)].connected = false;
    used_[static_cast<size_t>(i)] = false;
    calls.push_back("close " + std::to_string(i));
  }
  void send_peers_request(velk_connection* c) override {
    calls.push_back("peers " + std::to_string(index_of(c)));
  }
  bool reads_paused() const override { return paused; }
  void resume_reads() override {
    paused = false;
    calls.push_back("resume");
  }
  void maintain() override { calls.push_back("maintain"); }
  void serve(const velk_poll_set&) override {
    if (on_serve) on_serve();
  }

  std::vector<std::string> calls;
  bool paused = false;  // some connection's reads wait for the apps
  std::function<void()> on_serve;  // where a test follows the loop's order

 private:
  std::vector<velk_connection_facts> slots_;
  std::vector<bool> used_;
};

}  // namespace velk_test
