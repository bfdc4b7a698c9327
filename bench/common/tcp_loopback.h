// The yardstick the uTP benchmarks run beside: one TCP connection over
// loopback moving the same bytes in the same run, served by one thread the
// way a core's loop serves its sockets.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velk_bench {

inline void tcp_loopback(benchmark::State& state, size_t total, size_t chunk_size) {
  std::vector<uint8_t> chunk(chunk_size, 0x5A), sink(chunk_size);
  for (auto _ : state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int server = accept(listener, nullptr, nullptr);
    close(listener);
    size_t sent = 0, received = 0;
    while (received < total) {
      if (sent < total) {
        ssize_t n = send(client, chunk.data(), std::min(chunk_size, total - sent), MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      ssize_t n = recv(server, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n > 0) received += static_cast<size_t>(n);
    }
    close(client);
    close(server);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

}  // namespace velk_bench
