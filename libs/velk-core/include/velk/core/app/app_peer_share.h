// What each core-to-core connection's frames hold in the apps' output
// queues. A connection whose frames wait there past its share is not read
// until the apps take them, so one peer that floods an app is held back,
// not the others. Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of one connection's frames queued to apps before it is held back.
inline constexpr uint64_t kVelkPeerAppShare = 256 * 1024;

// A frame of `size` bytes from `connection` was queued to `slot`.
void velk_app_peer_queued(int slot, int connection, uint64_t size);
// Bytes of `slot`'s queue that went to its app; frames wholly written no
// longer count.
void velk_app_peer_written(int slot, uint64_t size);
// `slot`'s queue was emptied or dropped: none of its frames count.
void velk_app_peer_slot_emptied(int slot);
// Bytes of `connection`'s frames waiting in the apps' queues.
uint64_t velk_app_peer_held(int connection);
bool velk_app_peer_share_full(int connection);
