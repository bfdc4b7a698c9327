// The context and socket records behind the public interface, shared by the
// send side, the receive side and the dispatcher.
#pragma once

#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ledbat.h"
#include "pacer.h"
#include "packet.h"
#include "packet_ring.h"
#include "velk/utp/utp.h"

namespace velk::utp {

// Packets in flight per direction at most; also the reorder window. Between
// two cores the round trip includes a turn of each core's loop; 256 packets
// capped a stream near 45 MB/s there. A socket's rings grow towards this as
// its stream needs them (about 1.5 MB each when full).
inline constexpr size_t kRingPackets = 1024;
static_assert(wire::kMaxSackBytes * 8 + 2 >= kRingPackets, "our selective acks cover the whole reorder window");
inline constexpr size_t kMaxDatagram = 1500;
inline constexpr size_t kMinDatagram = 200;
inline constexpr uint64_t kInitialRtoUs = 1'000'000;
inline constexpr uint64_t kMinRtoUs = 500'000;
inline constexpr uint64_t kMaxRtoUs = 30'000'000;
inline constexpr int kMaxSynRetransmits = 3;  // connect gives up after ~15 s
inline constexpr int kMaxRetransmits = 6;     // consecutive timeouts without progress
// A packet is lost once this many packets sent after it were received, or
// after this many duplicate acks.
inline constexpr int kDupAcksForLoss = 3;
// ... or once the receiver holds one this many packets past it: as far as a
// 4-byte selective ack reaches.
inline constexpr size_t kFarPastHole = 32;
// The probe of a stuck flight waits two round trips, and at least this long:
// far below the retransmission timeout's floor. A probe that was not needed
// (the receiver's loop was busy elsewhere) costs one datagram.
inline constexpr uint64_t kMinProbeUs = 5'000;
// Pacing: the most packets sent back to back. Well within what the kernel's
// default socket buffer holds (about 92 datagrams), so that a receiver that
// drains it as they come loses none of them.
inline constexpr size_t kBurstPackets = 64;
// After our close, once our FIN is acknowledged: how long the peer has to
// finish its own stream before the socket goes anyway.
inline constexpr uint64_t kFinWaitUs = 10'000'000;
// After both ends finished: how long repeats (our ack was lost) are still
// acknowledged instead of answered with a reset; at least this, two
// retransmission timeouts where they are longer.
inline constexpr uint64_t kTimeWaitUs = 2 * kInitialRtoUs;
// A socket whose rings have held nothing for this long gives their memory
// back; a stream that starts again grows them anew.
inline constexpr uint64_t kIdleRingsUs = 10'000'000;

struct OutPacket {
  bool in_use = false;
  bool acked = false;
  bool need_resend = false;  // lost: not counted in flight until sent again
  wire::Type type = wire::Type::Data;
  uint8_t transmissions = 0;
  uint16_t payload_length = 0;
  uint64_t sent_us = 0;        // the last send
  uint64_t first_sent_us = 0;
  uint64_t order = 0;  // the socket's transmission count at the last send
  uint8_t bytes[kMaxDatagram];  // header, then payload at wire::kHeaderSize
};

struct InPacket {
  bool present = false;
  bool fin = false;
  uint16_t length = 0;
  uint8_t payload[kMaxDatagram];
};

struct PeerAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

bool same_address(const PeerAddress& a, const sockaddr* b, socklen_t b_length);

enum class Phase { idle, syn_sent, connected, dead };

struct Socket {
  Context* ctx = nullptr;
  void* user_data = nullptr;
  Phase phase = Phase::idle;
  PeerAddress peer;
  uint16_t recv_id = 0;  // the id the peer puts on packets to us
  uint16_t send_id = 0;  // the id we put on packets to the peer
  bool registered = false;

  // Send side. seq_nr is the next number to give out; [oldest_unacked,
  // seq_nr) are the packets in the ring.
  uint16_t seq_nr = 1;
  uint16_t oldest_unacked = 1;
  uint16_t next_unsent = 1;    // first packet never transmitted
  uint16_t initial_seq = 1;    // an accepted socket's first number, for repeated SYN answers
  // Bytes sent and neither acked nor lost. Packets past what the receiver's
  // selective acks can show stay in it until an ack tells their fate.
  size_t in_flight = 0;
  int resend_count = 0;        // packets marked lost, waiting to go again
  size_t peer_window = 0;      // what the peer said it can take: a hard cap on new data in flight
  size_t max_payload = 0;
  PacketRing<OutPacket> out;
  Ledbat ledbat;
  Pacer pacer;
  uint64_t rtt_us = 0, rtt_var_us = 0, rto_us = kInitialRtoUs;
  uint64_t rto_deadline_us = 0;  // 0: no timer
  int retransmits = 0;
  // The probe of a stuck flight: due when no ack brought news for a few
  // round trips; one per silence.
  uint64_t probe_deadline_us = 0;  // 0: no timer
  bool probed = false;
  uint16_t last_ack = 0;
  // What the last ack could report on: everything, or up to this packet.
  bool last_ack_saw_all = true;
  uint16_t last_ack_reach = 0;
  int dup_acks = 0;
  // Loss detection by transmission order: `sends` numbers every datagram we
  // transmit; `delivered` holds the orders of the latest packets known
  // received, highest first. A packet with kDupAcksForLoss of them sent
  // after it is lost, whether it was an original or a resend.
  uint64_t sends = 0;
  uint64_t delivered[kDupAcksForLoss] = {};
  uint64_t delivered_sent_us = 0;  // when the latest packet known received was sent
  uint64_t cut_order = 0;        // losses of packets sent up to here were answered by one window cut
  // Packets sent up to here that the receiver still misses once a later one
  // arrived are lost: set by a cut and by a resend for silence.
  uint64_t recovery_order = 0;
  bool resend_at_once = false;   // the first resend after a cut goes without waiting for the pace
  bool want_writable = false;
  bool fin_queued = false;
  bool fin_acked = false;
  uint64_t last_data_us = 0;  // when a packet last went or came: the rings' idle time counts from it

  // Receive side. ack_nr is the last number received in order.
  uint16_t ack_nr = 0;
  size_t buffered = 0;  // out-of-order packets held
  PacketRing<InPacket> in;
  uint32_t reply_delay_us = 0;  // our last measure of the peer's one-way delay
  bool ack_pending = false;
  bool got_fin = false;
  uint16_t fin_seq = 0;
  bool eof_reported = false;

  bool close_requested = false;
  bool hold_output = false;  // while the accept callback decides
  bool destroy_pending = false;
  bool accepted = false;     // counts against the context's accept limit
  // After our close: the socket waits for the peer's FIN (fin wait), then
  // for a repeat of it (time wait), until this time at the latest.
  uint64_t linger_deadline_us = 0;
  bool time_wait = false;
};

struct KeyHash {
  size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
    return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
  }
};

struct Context {
  Callbacks cb;
  void* user_data = nullptr;
  std::vector<std::unique_ptr<Socket>> sockets;
  // (address digest, recv id) -> socket; the digest is checked against the
  // full address on lookup.
  std::unordered_map<std::pair<uint64_t, uint64_t>, Socket*, KeyHash> by_id;
  int depth = 0;  // nesting of public calls; sockets die only at depth 0
  int deferred_acks = 0;
  Settings settings;
  size_t accepted = 0;  // live sockets that came from connection requests

  uint64_t now() { return cb.now_microseconds(*this); }
};

// Keeps sockets alive for the length of a public call, then reaps the ones
// that finished.
class CallScope {
 public:
  explicit CallScope(Context& ctx) : ctx_(ctx) { ++ctx_.depth; }
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  Context& ctx_;
};

// Dispatcher (context.cpp)
Socket* find_socket(Context& ctx, const sockaddr* addr, socklen_t length, uint16_t recv_id);
void register_socket(Context& ctx, Socket& s);
Socket* new_socket(Context& ctx);
void fail(Socket& s, SocketError error);
void send_control(Context& ctx, const PeerAddress& to, wire::Type type, uint16_t connection_id,
                  uint16_t seq, uint16_t ack, uint32_t reply_delay_us, uint32_t window = 0);

// Send side (send_side.cpp)
inline size_t wire_size(const OutPacket& pk) { return wire::kHeaderSize + pk.payload_length; }
// Packets transmitted and not yet acknowledged in order; packets in the ring.
inline int outstanding(const Socket& s) { return seq_diff(s.next_unsent, s.oldest_unacked); }
inline int queued(const Socket& s) { return seq_diff(s.seq_nr, s.oldest_unacked); }
void init_send_side(Socket& s);
long queue_bytes(Socket& s, const uint8_t* data, size_t length);
bool queue_control_packet(Socket& s, wire::Type type);
bool ring_full(const Socket& s);
// Sends what the windows and the pace allow: lost packets first, then new ones.
void flush(Socket& s);
void transmit(Socket& s, uint16_t seq);
// Packets waiting for the pace or for a resend: `flush` has work.
bool has_held_packets(const Socket& s);
void release_idle_rings(Socket& s, uint64_t now);

// What the receiver tells the sender (loss_recovery.cpp)
uint64_t probe_timeout(const Socket& s);
// False when the ack lies behind the last packet acknowledged, or the ack or
// a selective-ack bit names a packet never sent: such a datagram is a lie,
// a stray or stale, and none of its fields may count.
bool acks_only_what_was_sent(const Socket& s, const PacketView& p);
void on_ack(Socket& s, const PacketView& p);
// The retransmission timeout and the probe of a stuck flight, when due.
void on_timers(Socket& s, uint64_t now);

// Closing (closing.cpp)
void maybe_finish(Socket& s);
// Destroys the socket once the current call ends, sending an ack still owed.
void let_go(Socket& s);

// Receive side (receive_side.cpp)
uint32_t receive_window(const Socket& s);
void on_payload(Socket& s, const PacketView& p);
void send_ack(Socket& s);
void note_ack_needed(Socket& s);

}  // namespace velk::utp
