// A test relay server written from the relay client's bytes (relay_format.h):
// cores register over control connections, diallers are routed by the uid
// and host id of their link hello, and a core's session connection is joined
// to the oldest dialler waiting for it. It is a test double and a tool for
// trying two devices, not a production relay: no limits per peer, no
// authentication of who registers, everything in one thread.
//
// Not thread-safe: one thread calls run_once(); stop() may come from another.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "velk/core/relay/relay_format.h"

class velk_relay_server {
 public:
  struct options {
    uint32_t keepalive_ms = 15000;     // "." on every control connection
    uint32_t dialler_wait_ms = 30000;  // a dialler nobody picks up is dropped
  };

  explicit velk_relay_server(options o) : options_(o) {}
  ~velk_relay_server();
  velk_relay_server(const velk_relay_server&) = delete;
  velk_relay_server& operator=(const velk_relay_server&) = delete;

  // Binds "a.b.c.d:port" (port 0: any); false after printing why.
  bool listen(const std::string& endpoint);
  uint16_t port() const { return port_; }
  // Serves one poll() round of at most timeout_ms.
  void run_once(int timeout_ms);
  // Runs until stop().
  void run();
  void stop() { stopping_ = true; }

  // Counters for tests and the periodic report.
  size_t controls() const;
  size_t spliced_pairs() const;

 private:
  enum class role { unknown, control, dialler, session, spliced };
  struct peer {
    int fd = -1;
    role kind = role::unknown;
    std::vector<uint8_t> in;   // bytes read and not yet consumed or forwarded
    std::vector<uint8_t> out;  // bytes waiting to be written
    std::array<uint8_t, velk_relay::kIdSize> uid{}, host{};
    std::array<uint8_t, velk_relay::kSessionIdSize> session{};
    uint64_t since_ms = 0;     // control: last keep-alive; dialler: arrival
    peer* partner = nullptr;   // spliced: the other socket
    bool closing = false;      // close once `out` is written
    bool dead = false;
  };

  void accept_all();
  void on_readable(peer* p);
  void on_hello(peer* p);
  void route_dialler(peer* p);
  void pair_session(peer* p);
  void send(peer* p, const uint8_t* bytes, size_t length);
  void flush(peer* p);
  void kill(peer* p);
  void timers(uint64_t now);
  void reap();
  peer* control_for(const uint8_t* uid, const uint8_t* host);

  options options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<peer>> peers_;
  std::deque<peer*> waiting_;  // diallers in arrival order
};
