// Several DHT nodes in one test process, each on its own UDP socket and its
// own loopback address (127.1.x.y: a node tells others apart by address, as
// it would machines), sharing one driven clock; plus a raw peer that writes
// and reads messages byte for byte.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "velk/core/dht/bencode.h"
#include "velk/core/dht/dht_node.h"

namespace dht_test {

// A loopback address no other socket of this process was given.
inline std::array<uint8_t, 4> fresh_loopback() {
  static uint32_t next = 0;
  ++next;
  return {127, 1, static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next & 0xff)};
}

inline int open_udp(velk_dht_address& bound, std::array<uint8_t, 4> ip = fresh_loopback()) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  bound.ip = ip;
  bound.port = ntohs(sa.sin_port);
  return fd;
}

inline int send_udp(int fd, std::span<const uint8_t> data, const velk_dht_address& to) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port);
  std::memcpy(&sa.sin_addr, to.ip.data(), 4);
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ? -1 : 0;
}

// One datagram, or nullopt when none is waiting.
inline std::optional<std::string> recv_udp(int fd, velk_dht_address* from) {
  char buf[4096];
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return std::nullopt;
  if (from) {
    std::memcpy(from->ip.data(), &sa.sin_addr, 4);
    from->port = ntohs(sa.sin_port);
  }
  return std::string(buf, static_cast<size_t>(n));
}

inline velk_dht_id random_id(std::mt19937_64& rng) {
  velk_dht_id id;
  for (auto& b : id) b = static_cast<uint8_t>(rng());
  return id;
}

inline std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct event {
  int kind;
  std::string data;
};

// Records the event; every item found proves itself, all of one rank.
inline int64_t record_event(void* ctx, int kind, const uint8_t*, const uint8_t* data, size_t length) {
  static_cast<std::vector<event>*>(ctx)->push_back(
      {kind, std::string(reinterpret_cast<const char*>(data ? data : reinterpret_cast<const uint8_t*>("")), length)});
  return 0;
}

class network {
 public:
  explicit network(uint64_t seed = 7) : rng_(seed) {}
  ~network() {
    for (auto& p : peers_) close(p->fd);
  }

  velk_dht_node& add_node() { return add_node(random_id(rng_)); }
  velk_dht_node& add_node(const velk_dht_id& id) {
    auto p = std::make_unique<peer>();
    p->fd = open_udp(p->address);
    velk_dht_env env;
    env.now = [this] { return now; };
    env.random = [this](uint8_t* out, size_t n) {
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rng_());
    };
    const int fd = p->fd;
    peer* raw = p.get();
    env.send = [fd, raw](std::span<const uint8_t> data, const velk_dht_address& to, bool) {
      ++raw->sent;
      return send_udp(fd, data, to);
    };
    env.accept_loopback = true;
    p->node = std::make_unique<velk_dht_node>(std::move(env), id);
    peers_.push_back(std::move(p));
    return *peers_.back()->node;
  }

  const velk_dht_address& address(size_t i) const { return peers_[i]->address; }
  velk_dht_node& node(size_t i) { return *peers_[i]->node; }
  size_t size() const { return peers_.size(); }
  int sent(size_t i) const { return peers_[i]->sent; }

  // Delivers datagrams until every socket is quiet; returns how many. Events
  // go to `judge` (the callback of every node's periodic call) with `events`.
  int pump(std::vector<event>* events = nullptr, velk_dht_event_fn judge = record_event) {
    int total = 0;
    for (bool any = true; any;) {
      any = false;
      for (auto& p : peers_) {
        velk_dht_address from;
        while (auto d = recv_udp(p->fd, &from)) {
          p->node->periodic(bytes(*d), &from, nullptr, events ? judge : nullptr, events);
          any = true;
          ++total;
        }
      }
    }
    return total;
  }

  // Runs every node's timers once, then delivers what they sent.
  void tick(std::vector<event>* events = nullptr, velk_dht_event_fn judge = record_event) {
    for (auto& p : peers_) {
      int64_t next = 0;
      p->node->periodic({}, nullptr, &next, events ? judge : nullptr, events);
    }
    pump(events, judge);
  }

  int64_t now = 1'000'000;

 private:
  struct peer {
    int fd = -1;
    velk_dht_address address;
    std::unique_ptr<velk_dht_node> node;
    int sent = 0;
  };
  std::mt19937_64 rng_;
  std::vector<std::unique_ptr<peer>> peers_;
};

// A socket that speaks to a node with hand-written messages; on an address
// of its own, or beside other sockets of one host when given its address.
class raw_peer {
 public:
  raw_peer() { fd_ = open_udp(address); }
  explicit raw_peer(std::array<uint8_t, 4> ip) { fd_ = open_udp(address, ip); }
  ~raw_peer() { close(fd_); }
  void send(const std::string& message, const velk_dht_address& to) { send_udp(fd_, bytes(message), to); }
  std::optional<std::string> receive() { return recv_udp(fd_, nullptr); }
  velk_dht_address address;

 private:
  int fd_ = -1;
};

inline std::string ip_text(const velk_dht_address& a) {
  return std::to_string(a.ip[0]) + "." + std::to_string(a.ip[1]) + "." + std::to_string(a.ip[2]) + "." +
         std::to_string(a.ip[3]);
}

// The 4 address bytes as they stand in a compact node or a value.
inline std::string ip_bytes(const velk_dht_address& a) { return std::string(a.ip.begin(), a.ip.end()); }

inline std::string id_text(const velk_dht_id& id) { return std::string(reinterpret_cast<const char*>(id.data()), 32); }

inline const std::string kVersion("VE\0\0", 4);

struct query {
  std::string name;
  std::vector<std::pair<std::string, std::string>> string_args;  // sorted with int_args by key
  std::vector<std::pair<std::string, uint64_t>> int_args;
};

// A query from `id`, arguments written in key order.
inline std::string make_query(const std::string& tid, const velk_dht_id& id, const query& q) {
  std::vector<std::pair<std::string, std::string>> all;  // key -> encoded value
  all.push_back({"id", "32:" + id_text(id)});
  for (auto& [k, v] : q.string_args) all.push_back({k, std::to_string(v.size()) + ":" + v});
  for (auto& [k, v] : q.int_args) all.push_back({k, "i" + std::to_string(v) + "e"});
  std::sort(all.begin(), all.end());
  std::string a = "d";
  for (auto& [k, v] : all) a += std::to_string(k.size()) + ":" + k + v;
  a += "e";
  return "d1:a" + a + "1:q" + std::to_string(q.name.size()) + ":" + q.name + "1:t" +
         std::to_string(tid.size()) + ":" + tid + "1:v4:" + kVersion + "1:y1:qe";
}

}  // namespace dht_test
