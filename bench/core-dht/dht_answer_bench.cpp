// Queries one DHT node answers per second over loopback UDP: a client sends
// a ping or a find_node, the node reads it from its socket, handles it and
// replies, the client reads the reply. The node's clock moves one second per
// 100 queries, so its rate limit (100 answered queries a second) never drops
// one and the figure is the node's own cost plus the two socket round trips.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "velk/core/dht/dht_node.h"

namespace {

int open_udp(velk_dht_address& bound) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  bound.ip = {127, 0, 0, 1};
  bound.port = ntohs(sa.sin_port);
  return fd;
}

sockaddr_in to_sockaddr(const velk_dht_address& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  std::memcpy(&sa.sin_addr, a.ip.data(), 4);
  return sa;
}

struct answering_node {
  int64_t queries = 0;
  velk_dht_address address, client_address;
  int fd = open_udp(address);
  int client = open_udp(client_address);
  std::mt19937_64 rng{5};
  std::unique_ptr<velk_dht_node> node;

  answering_node() {
    velk_dht_env env;
    env.now = [this] { return 1'000'000 + queries / 100; };
    env.random = [this](uint8_t* out, size_t n) {
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
    };
    env.send = [this](std::span<const uint8_t> data, const velk_dht_address& to, bool) {
      sockaddr_in sa = to_sockaddr(to);
      return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ? -1 : 0;
    };
    env.accept_loopback = true;
    velk_dht_id id;
    for (auto& b : id) b = static_cast<uint8_t>(rng());
    node = std::make_unique<velk_dht_node>(std::move(env), id);
    // A routing table of some size, so find_node has closest nodes to pick.
    for (int i = 0; i < 400; ++i) {
      velk_dht_id other;
      for (auto& b : other) b = static_cast<uint8_t>(rng());
      velk_dht_address a{{10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1}, 6881};
      node->new_node(other, a, 2);
    }
  }
  ~answering_node() {
    close(fd);
    close(client);
  }

  // One query in, one answer out; false when no answer came.
  bool round_trip(const std::string& query) {
    sockaddr_in to = to_sockaddr(address);
    sendto(client, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) return false;
    buffer[n] = 0;
    velk_dht_address sender;
    std::memcpy(sender.ip.data(), &from.sin_addr, 4);
    sender.port = ntohs(from.sin_port);
    ++queries;
    int64_t next = 0;
    node->periodic({buffer, static_cast<size_t>(n)}, &sender, &next, nullptr, nullptr);
    char reply[2048];
    return recv(client, reply, sizeof reply, 0) > 0;
  }
};

std::string id_text(char fill) { return "2:id32:" + std::string(32, fill); }

void answer(benchmark::State& state, const std::string& query) {
  answering_node n;
  int64_t answered = 0;
  for (auto _ : state) {
    if (n.round_trip(query)) ++answered;
  }
  state.counters["queries/s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
}

void BM_DhtAnswersPing(benchmark::State& state) {
  answer(state, "d1:ad" + id_text('q') + "e1:q4:ping1:t2:aa1:y1:qe");
}
BENCHMARK(BM_DhtAnswersPing);

void BM_DhtAnswersFindNode(benchmark::State& state) {
  answer(state, "d1:ad" + id_text('q') + "6:target32:" + std::string(32, 'x') + "e1:q9:find_node1:t2:aa1:y1:qe");
}
BENCHMARK(BM_DhtAnswersFindNode);

}  // namespace
