// Two uTP contexts joined by an in-memory datagram link that can lose,
// duplicate and reorder datagrams, pass them through a bottleneck, and give
// either end a small socket buffer that it reads in bursts, on a simulated
// clock: tests run many seconds of protocol time without sleeping.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "velk/utp/packet_format.h"
#include "velk/utp/utp.h"

namespace velk::utp::test {

struct LinkConditions {
  double loss = 0;       // chance a datagram vanishes
  double duplicate = 0;  // chance it arrives twice
  uint64_t delay_us = 5'000;
  uint64_t jitter_us = 0;   // uniform extra delay: reorders datagrams
  uint64_t spacing_us = 0;  // a bottleneck: each direction carries one datagram per this, after a queue
  size_t mtu = 0;          // what the MTU callback says; 0: no callback
};

class SimLink;

// One side: a context with callbacks that record what happens.
struct Endpoint {
  SimLink* link = nullptr;
  int index = 0;
  sockaddr_in addr{};
  ContextPtr ctx;
  std::vector<Socket*> accepted;
  bool refuse = false;
  std::function<void(Socket&, const uint8_t*, size_t)> read;
  std::function<void(Socket&, SocketEvent)> state;
  std::vector<std::pair<Socket*, SocketError>> errors;
  std::vector<Socket*> destroyed;
  std::vector<Socket*> connected;
  std::vector<Socket*> ended;
  size_t datagrams_sent = 0;
  size_t largest_datagram = 0;
  uint64_t link_free_us = 0;  // when the bottleneck takes our next datagram
  // A socket buffer of this many datagrams that drops arrivals while full
  // (tail drop), emptied in one burst every `read_every_us`; 0: every
  // datagram is taken as it arrives.
  size_t buffer_datagrams = 0;
  uint64_t read_every_us = 1'000;
  bool ack_each_datagram = false;  // else one round of acks per burst
  uint64_t next_read_us = 0;
  std::deque<std::vector<uint8_t>> buffer;
  size_t datagrams_dropped = 0;  // arrived at a full buffer
  size_t resets_sent = 0;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
  bool was_destroyed(Socket* s) const {
    for (auto* d : destroyed)
      if (d == s) return true;
    return false;
  }
};

class SimLink {
 public:
  explicit SimLink(LinkConditions conditions = {}, uint64_t seed = 1) : cond_(conditions), rng_(seed) {
    for (int i = 0; i < 2; ++i) {
      ends_[i].link = this;
      ends_[i].index = i;
      ends_[i].addr.sin_family = AF_INET;
      ends_[i].addr.sin_port = htons(static_cast<uint16_t>(4000 + i));
      ends_[i].addr.sin_addr.s_addr = htonl(0x7F000001);
      restart(i);
    }
  }

  // A datagram for which this holds is lost (`from` is the sending side).
  std::function<bool(int from, const uint8_t* data, size_t length)> drop;

  Endpoint& operator[](int i) { return ends_[i]; }
  uint64_t now() const { return now_us_; }
  void set_conditions(LinkConditions c) { cond_ = c; }

  // A fresh context in place of the old one, as after a crash.
  // Without `accepting` the new context has no accept callback.
  void restart(int i, bool accepting = true, const Settings& settings = {}) {
    Callbacks cb = callbacks();
    if (!accepting) cb.on_accept = nullptr;
    if (cond_.mtu)
      cb.udp_mtu = [](Context& ctx, const sockaddr*, socklen_t) { return end_of(ctx).link->cond_.mtu; };
    ends_[i].ctx = context_create(cb, &ends_[i], settings);
  }

  // Runs the link and both clocks until `done` holds or the time is up.
  bool run_until(const std::function<bool()>& done, uint64_t max_us) {
    uint64_t end = now_us_ + max_us;
    while (!done()) {
      if (now_us_ >= end) return false;
      if (!queue_.empty() && queue_.top().at <= now_us_) {
        Datagram d = queue_.top();
        queue_.pop();
        Endpoint& to = ends_[d.to];
        if (to.buffer_datagrams == 0) {
          process_udp(*to.ctx, d.bytes.data(), d.bytes.size(), ends_[1 - d.to].sa(), sizeof(sockaddr_in));
          issue_deferred_acks(*to.ctx);
        } else if (to.buffer.size() < to.buffer_datagrams) {
          to.buffer.push_back(std::move(d.bytes));
        } else {
          ++to.datagrams_dropped;
        }
        continue;
      }
      uint64_t next = now_us_ + kTickUs;
      if (!queue_.empty()) next = std::min(next, queue_.top().at);
      bool read = false;
      for (auto& e : ends_) {
        if (e.buffer_datagrams == 0) continue;
        if (now_us_ >= e.next_read_us) {
          read_burst(e);
          e.next_read_us = now_us_ + e.read_every_us;
          read = true;
        }
        next = std::min(next, e.next_read_us);
      }
      if (read) continue;
      now_us_ = std::min(next, end);
      for (auto& e : ends_) check_timeouts(*e.ctx);
    }
    return true;
  }

  void run_for(uint64_t us) {
    run_until([] { return false; }, us);
  }

 private:
  static constexpr uint64_t kTickUs = 5'000;

  struct Datagram {
    uint64_t at;
    uint64_t order;
    int to;
    std::vector<uint8_t> bytes;
    bool operator>(const Datagram& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  // Everything the socket buffer holds, then one round of acks, as a loop
  // turn that reads its socket dry does.
  void read_burst(Endpoint& e) {
    if (e.buffer.empty()) return;
    std::deque<std::vector<uint8_t>> burst;
    burst.swap(e.buffer);
    for (auto& bytes : burst) {
      process_udp(*e.ctx, bytes.data(), bytes.size(), ends_[1 - e.index].sa(), sizeof(sockaddr_in));
      if (e.ack_each_datagram) issue_deferred_acks(*e.ctx);
    }
    issue_deferred_acks(*e.ctx);
  }

  static Endpoint& end_of(Context& ctx) { return *static_cast<Endpoint*>(context_user_data(ctx)); }
  static Endpoint& end_of(Socket& s) { return end_of(socket_context(s)); }

  void send(Endpoint& from, const uint8_t* data, size_t length, const sockaddr* to) {
    ++from.datagrams_sent;
    if (length > 0 && data[0] >> 4 == static_cast<uint8_t>(wire::Type::Reset)) ++from.resets_sent;
    from.largest_datagram = std::max(from.largest_datagram, length);
    auto* in = reinterpret_cast<const sockaddr_in*>(to);
    int dest = in->sin_port == ends_[0].addr.sin_port ? 0 : in->sin_port == ends_[1].addr.sin_port ? 1 : -1;
    if (dest < 0 || (drop && drop(from.index, data, length))) return;
    std::uniform_real_distribution<double> chance(0, 1);
    if (chance(rng_) < cond_.loss) return;
    int copies = chance(rng_) < cond_.duplicate ? 2 : 1;
    uint64_t leaves = now_us_;
    if (cond_.spacing_us) leaves = from.link_free_us = std::max(now_us_, from.link_free_us) + cond_.spacing_us;
    for (int i = 0; i < copies; ++i) {
      uint64_t jitter = cond_.jitter_us ? std::uniform_int_distribution<uint64_t>(0, cond_.jitter_us)(rng_) : 0;
      queue_.push({leaves + cond_.delay_us + jitter, order_++, dest, std::vector<uint8_t>(data, data + length)});
    }
  }

  static Callbacks callbacks() {
    Callbacks cb;
    cb.send_to = [](Context& ctx, const uint8_t* data, size_t length, const sockaddr* to, socklen_t) {
      Endpoint& e = end_of(ctx);
      e.link->send(e, data, length, to);
    };
    cb.on_read = [](Socket& s, const uint8_t* data, size_t length) {
      Endpoint& e = end_of(s);
      if (e.read) e.read(s, data, length);
    };
    cb.on_state = [](Socket& s, SocketEvent event) {
      Endpoint& e = end_of(s);
      if (event == SocketEvent::destroying) e.destroyed.push_back(&s);
      if (event == SocketEvent::connected) e.connected.push_back(&s);
      if (event == SocketEvent::end_of_stream) e.ended.push_back(&s);
      if (e.state) e.state(s, event);
    };
    cb.on_error = [](Socket& s, SocketError error) { end_of(s).errors.emplace_back(&s, error); };
    cb.on_accept = [](Socket& s) {
      Endpoint& e = end_of(s);
      if (e.refuse) {
        close(s);
        return;
      }
      e.accepted.push_back(&s);
    };
    cb.now_microseconds = [](Context& ctx) { return end_of(ctx).link->now_us_; };
    cb.random = [](Context& ctx) { return static_cast<uint32_t>(end_of(ctx).link->rng_()); };
    return cb;
  }

  LinkConditions cond_;
  std::mt19937_64 rng_;
  uint64_t now_us_ = 1'000'000;
  uint64_t order_ = 0;
  Endpoint ends_[2];
  std::priority_queue<Datagram, std::vector<Datagram>, std::greater<>> queue_;
};

}  // namespace velk::utp::test
