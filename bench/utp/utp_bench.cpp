// Bulk throughput of a uTP stream between two contexts over loopback UDP
// sockets, beside a TCP connection over loopback moving the same bytes, both
// served by one thread the way the core's loop serves its sockets.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "tcp_loopback.h"
#include "velk/utp/utp.h"

namespace {

constexpr size_t kBytes = 64 << 20;
constexpr size_t kChunk = 64 << 10;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

int udp_socket(sockaddr_in& bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  bound = loopback(0);
  socklen_t len = sizeof bound;
  bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return fd;
}

struct Side {
  int fd = -1;
  sockaddr_in addr{};
  velk::utp::ContextPtr ctx;
  velk::utp::Socket* socket = nullptr;
  size_t received = 0;
  bool writable = true;
  bool connected = false;
};

uint64_t now_us() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

velk::utp::Callbacks callbacks() {
  using namespace velk::utp;
  Callbacks cb;
  cb.send_to = [](Context& ctx, const uint8_t* d, size_t n, const sockaddr* to, socklen_t len) {
    auto* side = static_cast<Side*>(context_user_data(ctx));
    sendto(side->fd, d, n, 0, to, len);
  };
  cb.on_read = [](Socket& s, const uint8_t*, size_t n) {
    static_cast<Side*>(context_user_data(socket_context(s)))->received += n;
  };
  cb.on_state = [](Socket& s, SocketEvent e) {
    auto* side = static_cast<Side*>(context_user_data(socket_context(s)));
    if (e == SocketEvent::writable) side->writable = true;
    if (e == SocketEvent::connected) side->connected = true;
  };
  cb.on_error = [](Socket&, SocketError) {};
  cb.on_accept = [](Socket& s) { static_cast<Side*>(context_user_data(socket_context(s)))->socket = &s; };
  cb.now_microseconds = [](Context&) { return now_us(); };
  cb.random = [](Context&) { return static_cast<uint32_t>(now_us() * 2654435761u); };
  return cb;
}

void drain(Side& side) {
  uint8_t buf[2048];
  for (int i = 0; i < 512; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(side.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) break;
    velk::utp::process_udp(*side.ctx, buf, static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from), len);
  }
  velk::utp::issue_deferred_acks(*side.ctx);
}

void BM_UtpLoopback(benchmark::State& state) {
  std::vector<uint8_t> chunk(kChunk, 0x5A);
  for (auto _ : state) {
    Side a, b;
    a.fd = udp_socket(a.addr);
    b.fd = udp_socket(b.addr);
    a.ctx = velk::utp::context_create(callbacks(), &a);
    b.ctx = velk::utp::context_create(callbacks(), &b);
    a.socket = velk::utp::create_socket(*a.ctx);
    velk::utp::connect(*a.socket, reinterpret_cast<sockaddr*>(&b.addr), sizeof b.addr);
    size_t sent = 0, offset = 0;
    while (b.received < kBytes) {
      pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
      ::poll(fds, 2, 1);
      drain(a);
      drain(b);
      if (a.connected && a.writable) {
        while (sent < kBytes) {
          long n = velk::utp::write(*a.socket, chunk.data() + offset, kChunk - offset);
          if (n <= 0) {
            a.writable = false;
            break;
          }
          sent += static_cast<size_t>(n);
          offset = (offset + static_cast<size_t>(n)) % kChunk;
          if (offset != 0) {
            a.writable = false;
            break;
          }
        }
      }
      velk::utp::check_timeouts(*a.ctx);
      velk::utp::check_timeouts(*b.ctx);
    }
    close(a.fd);
    close(b.fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_UtpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TcpLoopback(benchmark::State& state) { velk_bench::tcp_loopback(state, kBytes, kChunk); }
BENCHMARK(BM_TcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
