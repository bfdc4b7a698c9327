#include "velk/core/app/app_peer_share.h"

#include <array>
#include <deque>

#include "velk/core/app/app_format.h"
#include "velk/core/net/connection_pool.h"

namespace {

struct PeerFrameMark {
  uint64_t end;  // where the frame ends in the slot's queued byte count
  int connection;
  uint64_t size;
};

struct SlotPeerMarks {
  uint64_t queued = 0;   // bytes ever queued to the slot
  uint64_t written = 0;  // of those, bytes that went to the app
  std::deque<PeerFrameMark> frames;
};

// Never destroyed: an embedded core's thread may still run while the
// program's statics go at exit.
std::array<SlotPeerMarks, kVelkAppSlots>& peer_marks() {
  static auto* marks = new std::array<SlotPeerMarks, kVelkAppSlots>();
  return *marks;
}
std::array<uint64_t, kVelkPoolSize> g_peer_held_bytes{};

bool peer_share_slot(int slot) { return slot >= 0 && slot < kVelkAppSlots; }
bool peer_share_connection(int c) { return c >= 0 && c < kVelkPoolSize; }

}  // namespace

void velk_app_peer_queued(int slot, int connection, uint64_t size) {
  if (!peer_share_slot(slot)) return;
  SlotPeerMarks& m = peer_marks()[slot];
  m.queued += size;
  if (!peer_share_connection(connection)) return;
  m.frames.push_back(PeerFrameMark{m.queued, connection, size});
  g_peer_held_bytes[connection] += size;
}

void velk_app_peer_written(int slot, uint64_t size) {
  if (!peer_share_slot(slot)) return;
  SlotPeerMarks& m = peer_marks()[slot];
  m.written += size;
  while (!m.frames.empty() && m.frames.front().end <= m.written) {
    g_peer_held_bytes[m.frames.front().connection] -= m.frames.front().size;
    m.frames.pop_front();
  }
}

void velk_app_peer_slot_emptied(int slot) {
  if (!peer_share_slot(slot)) return;
  SlotPeerMarks& m = peer_marks()[slot];
  for (const PeerFrameMark& h : m.frames) g_peer_held_bytes[h.connection] -= h.size;
  m = SlotPeerMarks{};
}

uint64_t velk_app_peer_held(int connection) { return peer_share_connection(connection) ? g_peer_held_bytes[connection] : 0; }

bool velk_app_peer_share_full(int connection) { return velk_app_peer_held(connection) > kVelkPeerAppShare; }
