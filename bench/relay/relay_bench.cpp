// Bytes per second through the test relay (a dialler spliced to a session
// connection) beside a direct loopback TCP connection, in 16 KB writes: the
// cost the relay adds to a link, without the cores' encryption.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "relay_server.h"
#include "velk/core/net/handshake_format.h"

namespace {

constexpr size_t kChunk = 16 * 1024;
constexpr size_t kPerIteration = 64 * kChunk;  // 1 MiB

int dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
  return fd;
}

void read_exact(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return;
    got += static_cast<size_t>(r);
  }
}

void write_all(int fd, const uint8_t* bytes, size_t n) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = send(fd, bytes + put, n - put, MSG_NOSIGNAL);
    if (w <= 0) return;
    put += static_cast<size_t>(w);
  }
}

// One way, sender to receiver, 1 MiB per iteration in 16 KB writes.
void pump(benchmark::State& state, int sender, int receiver) {
  std::vector<uint8_t> chunk(kChunk, 0x5A);
  std::vector<uint8_t> sink(kPerIteration);
  for (auto _ : state) {
    std::thread reader([&] { read_exact(receiver, sink.data(), sink.size()); });
    for (size_t sent = 0; sent < kPerIteration; sent += kChunk) write_all(sender, chunk.data(), chunk.size());
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

void BM_DirectTcp(benchmark::State& state) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local);
  listen(listener, 1);
  socklen_t size = sizeof local;
  getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size);
  int sender = dial(ntohs(local.sin_port));
  int receiver = accept(listener, nullptr, nullptr);
  pump(state, sender, receiver);
  close(sender);
  close(receiver);
  close(listener);
}
BENCHMARK(BM_DirectTcp)->UseRealTime();

void BM_ThroughTestRelay(benchmark::State& state) {
  velk_relay_server server({});
  if (!server.listen("127.0.0.1:0")) {
    state.SkipWithError("relay did not listen");
    return;
  }
  std::thread loop([&] { server.run(); });
  // A core registers; a dialler asks for it; the core answers with a session.
  int control = dial(server.port());
  uint8_t hello[velk_relay::kControlHelloSize] = {'V', '.', velk_relay::kTypeControl};
  std::memset(hello + 3, 1, 64);
  write_all(control, hello, sizeof hello);
  uint8_t session[velk_relay::kSessionHelloSize] = {'V', '.', velk_relay::kTypeSession};
  read_exact(control, session + 3, velk_relay::kSessionIdSize);
  int dialler = dial(server.port());
  uint8_t link[velk_c2c::kHelloSize] = {'V', '.', 0x12};
  std::memset(link + 3, 1, 64);
  write_all(dialler, link, sizeof link);
  uint8_t waiting = 0;
  read_exact(control, &waiting, 1);
  int joined = dial(server.port());
  write_all(joined, session, sizeof session);
  read_exact(joined, link, sizeof link);  // the dialler's hello comes through first
  pump(state, dialler, joined);
  close(dialler);
  close(joined);
  close(control);
  server.stop();
  loop.join();
}
BENCHMARK(BM_ThroughTestRelay)->UseRealTime();

}  // namespace
