// One end of a uTP stream over a real UDP socket: the socket, its uTP
// context and what the context's callbacks report. Each peer is served by
// one thread at a time; only `received` is read from another thread.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "velk/utp/utp.h"

namespace velk_bench {

inline uint64_t now_us() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

struct UdpPeer {
  int fd = -1;
  sockaddr_in addr{};
  velk::utp::ContextPtr ctx;
  velk::utp::Socket* socket = nullptr;
  std::atomic<uint64_t> received{0};
  bool failed = false;  // the stream reported an error
  bool writable = true;
  bool connected = false;
  // The longest time the stream went without delivering a byte, and when it
  // last did.
  uint64_t last_progress_us = 0;
  uint64_t longest_gap_us = 0;

  UdpPeer() = default;
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  ~UdpPeer() {
    ctx.reset();
    if (fd >= 0) ::close(fd);
  }

  // A socket bound to `address` (host order) on a free port, whose receive
  // buffer the kernel reports as `receive_buffer` bytes (it doubles what it
  // is asked for); false when it cannot be had.
  bool open(uint32_t address, int receive_buffer, const velk::utp::Settings& settings = {}) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int asked = receive_buffer / 2, send_buffer = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    int got = 0;
    socklen_t got_length = sizeof got;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &got_length);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return false;
    ctx = velk::utp::context_create(callbacks(), this, settings);
    return got == receive_buffer;
  }

  void connect(const sockaddr_in& to) {
    socket = velk::utp::create_socket(*ctx);
    velk::utp::connect(*socket, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // Everything the socket holds, then one round of acks, as a loop turn does.
  void drain() {
    uint8_t buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) break;
      velk::utp::process_udp(*ctx, buf, static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from), len);
    }
    velk::utp::issue_deferred_acks(*ctx);
  }

  // Writes from a repeating chunk as long as the socket takes bytes.
  void pump(const uint8_t* chunk, size_t chunk_size, uint64_t& sent, uint64_t total) {
    while (connected && writable && sent < total) {
      size_t offset = static_cast<size_t>(sent % chunk_size);
      long n = velk::utp::write(*socket, chunk + offset, chunk_size - offset);
      if (n <= 0) {
        writable = false;
        break;
      }
      sent += static_cast<uint64_t>(n);
      if (static_cast<size_t>(n) < chunk_size - offset) writable = false;
    }
  }

 private:
  static UdpPeer& of(velk::utp::Context& ctx) { return *static_cast<UdpPeer*>(velk::utp::context_user_data(ctx)); }
  static UdpPeer& of(velk::utp::Socket& s) { return of(velk::utp::socket_context(s)); }

  static velk::utp::Callbacks callbacks() {
    using namespace velk::utp;
    Callbacks cb;
    cb.send_to = [](Context& ctx, const uint8_t* d, size_t n, const sockaddr* to, socklen_t len) {
      sendto(of(ctx).fd, d, n, 0, to, len);
    };
    cb.on_read = [](Socket& s, const uint8_t*, size_t n) {
      UdpPeer& p = of(s);
      uint64_t now = now_us();
      if (p.last_progress_us != 0 && now - p.last_progress_us > p.longest_gap_us)
        p.longest_gap_us = now - p.last_progress_us;
      p.last_progress_us = now;
      p.received.fetch_add(n, std::memory_order_relaxed);
    };
    cb.on_state = [](Socket& s, SocketEvent e) {
      if (e == SocketEvent::writable) of(s).writable = true;
      if (e == SocketEvent::connected) of(s).connected = true;
    };
    cb.on_error = [](Socket& s, SocketError) { of(s).failed = true; };
    cb.on_accept = [](Socket& s) { of(s).socket = &s; };
    cb.now_microseconds = [](Context&) { return now_us(); };
    cb.random = [](Context&) { return static_cast<uint32_t>(now_us() * 2654435761u ^ std::rand()); };
    return cb;
  }
};

}  // namespace velk_bench
