// One context whose peer is the test itself: the context's socket connects
// to it, every datagram the context sends is kept for the test to read, and
// the test answers with acks it writes by hand, on a clock it moves. For
// exact checks of what a sender puts on the wire and when.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "packet.h"
#include "velk/utp/utp.h"

namespace velk::utp::test {

class HandPeer {
 public:
  static constexpr uint16_t kPeerSeq = 500;  // the hand peer's first number
  static constexpr size_t kPacket = kDefaultMtu;
  static constexpr uint64_t kRoundTrip = 10'000;

  HandPeer() {
    peer_.sin_family = AF_INET;
    peer_.sin_port = htons(6000);
    peer_.sin_addr.s_addr = htonl(0x7F000002);
    Callbacks cb;
    cb.send_to = [](Context& ctx, const uint8_t* d, size_t n, const sockaddr*, socklen_t) {
      HandPeer& h = of(ctx);
      h.bytes_.emplace_back(d, d + n);
    };
    cb.on_read = [](Socket&, const uint8_t*, size_t) {};
    cb.on_state = [](Socket& s, SocketEvent e) { of(socket_context(s)).connected |= e == SocketEvent::connected; };
    cb.on_error = [](Socket& s, SocketError) { ++of(socket_context(s)).errors; };
    cb.now_microseconds = [](Context& ctx) { return of(ctx).now; };
    cb.random = [](Context&) { return 4242u; };
    ctx_ = context_create(cb, this);
  }

  // Connects a socket to the hand peer, which answers with `window` a round
  // trip later.
  Socket* connect(uint32_t window) {
    socket_ = create_socket(*ctx_);
    EXPECT_EQ(utp::connect(*socket_, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_), 0);
    PacketView syn = sent().at(0);
    id_ = syn.header.connection_id;
    advance(kRoundTrip);
    ack(syn.header.seq, window);
    EXPECT_TRUE(connected);
    return socket_;
  }

  // An ack from the hand peer: everything up to `ack` and, selectively, the
  // packets in `also`. With `mask_bytes` the selective ack is that long
  // whatever it holds, and shows only the packets within it.
  void ack(uint16_t ack, uint32_t window, const std::vector<uint16_t>& also = {}, size_t mask_bytes = 0) {
    std::vector<uint8_t> d(wire::kHeaderSize);
    uint8_t mask[wire::kMaxSackBytes] = {};
    size_t mask_length = mask_bytes;
    for (uint16_t s : also) {
      size_t bit = static_cast<uint16_t>(s - ack - 2);
      if (mask_bytes && bit >= mask_bytes * 8) continue;
      mask[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      mask_length = std::max(mask_length, (bit / 8 + wire::kSackUnit) / wire::kSackUnit * wire::kSackUnit);
    }
    Header h;
    h.type = wire::Type::State;
    h.connection_id = id_;
    h.timestamp_us = static_cast<uint32_t>(now);
    h.window = window;
    h.seq = kPeerSeq;
    h.ack = ack;
    write_header(d.data(), h, mask_length ? wire::kExtSelectiveAck : wire::kExtNone);
    if (mask_length) {
      d.push_back(wire::kExtNone);
      d.push_back(static_cast<uint8_t>(mask_length));
      d.insert(d.end(), mask, mask + mask_length);
    }
    process_udp(*ctx_, d.data(), d.size(), reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    issue_deferred_acks(*ctx_);
  }

  void advance(uint64_t us) {
    now += us;
    check_timeouts(*ctx_);
  }

  // The datagrams sent from the `from`-th on, parsed, and the sequence
  // numbers of the data packets among them.
  std::vector<PacketView> sent(size_t from = 0) const {
    std::vector<PacketView> out;
    for (size_t i = from; i < bytes_.size(); ++i) out.push_back(*parse_packet(bytes_[i].data(), bytes_[i].size()));
    return out;
  }
  std::vector<uint16_t> data_seqs(size_t from = 0) const {
    std::vector<uint16_t> seqs;
    for (const PacketView& p : sent(from))
      if (p.header.type == wire::Type::Data) seqs.push_back(p.header.seq);
    return seqs;
  }
  size_t count() const { return bytes_.size(); }

  // Writes `n` full packets of data.
  void write_packets(size_t n) {
    std::vector<uint8_t> data(n * (kPacket - wire::kHeaderSize), 0x42);
    ASSERT_EQ(utp::write(*socket_, data.data(), data.size()), static_cast<long>(data.size()));
  }

  uint64_t now = 1'000'000;
  bool connected = false;
  int errors = 0;

 private:
  static HandPeer& of(Context& ctx) { return *static_cast<HandPeer*>(context_user_data(ctx)); }

  ContextPtr ctx_;
  Socket* socket_ = nullptr;
  sockaddr_in peer_{};
  uint16_t id_ = 0;
  std::vector<std::vector<uint8_t>> bytes_;
};

}  // namespace velk::utp::test
