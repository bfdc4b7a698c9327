// A uTP context receiving datagrams. It has dialled one peer (address 0)
// and accepts connection requests (up to a few live sockets), so the input
// can answer the dial, open connections of its own and carry data, acks and
// resets on them.
//
// The input is a sequence of steps: a control byte, a two-byte length and
// the datagram. Control bits 0-1 pick the sender (three addresses; 3 makes
// the step an action on the open sockets instead: write the piece or close),
// bit 2 flushes the deferred acks after the step, bits 3-7 let that many
// 20 ms periods pass and run the timers first; their highest value, 31,
// lets a socket's idle time pass instead, so that its rings are given back
// and later datagrams meet a socket without them.
//
// Besides not crashing: every datagram the parser takes stays within its
// bytes and its header writes back to the same 20 bytes; the context only
// takes what parses; what it sends parses and fits the MTU; a socket never
// reports anything after its last event; a socket counts in flight only
// packets that are out.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "fuzz_check.h"
#include "internal.h"
#include "packet.h"
#include "velk/utp/utp.h"

using velk_fuzz::check;
namespace utp = velk::utp;

namespace {

struct run_state {
  uint64_t now_us = 1'000'000;
  uint32_t random = 0x2545F491;
  std::set<utp::Socket*> live;  // sockets that had no destroying event yet
  size_t bytes_read = 0;
};

run_state* g_run = nullptr;

void check_datagram(const uint8_t* data, size_t length) {
  auto p = utp::parse_packet(data, length);
  if (!p) return;
  check(static_cast<uint8_t>(p->header.type) <= utp::wire::kMaxType, "a parsed type is a known one");
  check(p->payload >= data + utp::wire::kHeaderSize && p->payload + p->payload_length == data + length,
        "the payload is the datagram's tail");
  if (p->sack != nullptr) {
    check(p->sack >= data + utp::wire::kHeaderSize && p->sack + p->sack_length <= p->payload,
          "the selective ack lies between header and payload");
    check(p->sack_length > 0 && p->sack_length % utp::wire::kSackUnit == 0, "a selective ack of whole units");
  }
  check(p->payload_length == 0 || p->header.type == utp::wire::Type::Data, "only data carries a payload");
  uint8_t header[utp::wire::kHeaderSize];
  utp::write_header(header, p->header, data[utp::wire::kExtension]);
  check(std::memcmp(header, data, sizeof header) == 0, "a parsed header writes back to the same bytes");
}

// The sender's books after every step: what is counted in flight was sent
// and is still out. An ack the peer made up must never move them.
void check_books() {
  for (const utp::Socket* s : g_run->live) {
    check(s->in_flight <= static_cast<size_t>(std::max(0, utp::outstanding(*s))) * utp::kMaxDatagram,
          "only packets that are out count in flight");
  }
}

void on_send(utp::Context&, const uint8_t* data, size_t length, const sockaddr*, socklen_t) {
  check(length <= utp::kDefaultMtu, "a sent datagram fits the MTU");
  check(utp::parse_packet(data, length).has_value(), "every sent datagram parses");
  check_datagram(data, length);
}

void on_read(utp::Socket& s, const uint8_t*, size_t length) {
  check(g_run->live.count(&s) == 1, "only live sockets deliver data");
  g_run->bytes_read += length;
}

void on_state(utp::Socket& s, utp::SocketEvent event) {
  check(g_run->live.count(&s) == 1, "only live sockets report events");
  if (event == utp::SocketEvent::destroying) g_run->live.erase(&s);
}

void on_error(utp::Socket& s, utp::SocketError) {
  check(g_run->live.count(&s) == 1, "only live sockets report errors");
}

// A socket starts with a few packets of buffers and grows them to about
// 3 MB as its stream needs room, so an embedding caps how many a peer may
// open; this one refuses beyond a few.
constexpr size_t kMaxLive = 6;

void on_accept(utp::Socket& s) {
  g_run->live.insert(&s);
  if (g_run->live.size() > kMaxLive) utp::close(s);
}

uint64_t now_us(utp::Context&) { return g_run->now_us; }

uint32_t next_random(utp::Context&) {
  uint32_t& x = g_run->random;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

sockaddr_in address(uint8_t last, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x0A000000u | last);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_state run;
  g_run = &run;
  utp::Callbacks callbacks;
  callbacks.send_to = on_send;
  callbacks.on_read = on_read;
  callbacks.on_state = on_state;
  callbacks.on_error = on_error;
  callbacks.now_microseconds = now_us;
  callbacks.random = next_random;
  callbacks.on_accept = on_accept;
  utp::ContextPtr ctx = utp::context_create(callbacks, nullptr);
  check(ctx != nullptr, "a context with every callback");

  const std::array<sockaddr_in, 3> senders{address(1, 4000), address(2, 5000), address(1, 4001)};
  utp::Socket* dialled = utp::create_socket(*ctx);
  run.live.insert(dialled);
  check(utp::connect(*dialled, reinterpret_cast<const sockaddr*>(&senders[0]), sizeof senders[0]) == 0,
        "the dial goes out");

  velk_fuzz::input_reader in(data, size);
  while (!in.empty()) {
    const uint8_t control = in.byte();
    const size_t length = (size_t{in.byte()} << 8 | in.byte()) % 1501;
    auto piece = in.take(length);
    if (const unsigned periods = control >> 3; periods != 0) {
      run.now_us += periods == 31 ? utp::kIdleRingsUs + 1 : periods * uint64_t{20000};
      utp::check_timeouts(*ctx);
    }
    if ((control & 3) == 3) {
      // Copies: a callback can destroy a socket while we walk the set.
      std::vector<utp::Socket*> sockets(run.live.begin(), run.live.end());
      for (utp::Socket* s : sockets) {
        if (run.live.count(s) == 0) continue;
        if (!piece.empty() && piece[0] == 0xFF) {
          utp::close(*s);
        } else {
          const long taken = utp::write(*s, piece.data(), piece.size());
          check(taken <= static_cast<long>(piece.size()), "a write takes at most what it is given");
        }
      }
    } else {
      // An exactly sized copy, so a read past the end is caught.
      std::vector<uint8_t> datagram(piece.begin(), piece.end());
      check_datagram(datagram.data(), datagram.size());
      const sockaddr_in& from = senders[control & 3];
      const bool taken = utp::process_udp(*ctx, datagram.data(), datagram.size(),
                                          reinterpret_cast<const sockaddr*>(&from), sizeof from);
      check(!taken || utp::parse_packet(datagram.data(), datagram.size()).has_value(),
            "the context takes only what parses");
    }
    if (control & 4) utp::issue_deferred_acks(*ctx);
    check_books();
  }
  ctx.reset();
  g_run = nullptr;
  return 0;
}
