// A ring of packet slots indexed by sequence number, given room as the
// stream needs it: a socket that moves little holds a few slots, one that
// fills its window grows to the largest window. Capacities are powers of
// two, so a sequence number picks its slot directly.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velk::utp {

template <typename Slot>
class PacketRing {
 public:
  static constexpr size_t kFirstCapacity = 8;

  size_t capacity() const { return capacity_; }
  size_t bytes() const { return capacity_ * sizeof(Slot); }

  // Only for sequence numbers within the room made with `make_room`.
  Slot& operator[](uint16_t seq) {
    assert(capacity_ != 0);
    return slots_[seq & (capacity_ - 1)];
  }
  const Slot& operator[](uint16_t seq) const {
    assert(capacity_ != 0);
    return slots_[seq & (capacity_ - 1)];
  }

  // Room for `count` consecutive sequence numbers from `first` on; the slots
  // of the ones already there keep their contents. Growing allocates (a few
  // times over a socket's life, by doubling), so the data path stays free of
  // allocation once a stream has found its window.
  void make_room(uint16_t first, size_t count) {
    if (count <= capacity_) return;
    size_t capacity = capacity_ ? capacity_ : kFirstCapacity;
    while (capacity < count) capacity *= 2;
    // Slots are not zeroed: their flags start cleared, their buffers are
    // written before they are read.
    auto slots = std::make_unique_for_overwrite<Slot[]>(capacity);
    for (size_t i = 0; i < capacity_; ++i) {
      uint16_t seq = static_cast<uint16_t>(first + i);
      slots[seq & (capacity - 1)] = slots_[seq & (capacity_ - 1)];
    }
    slots_ = std::move(slots);
    capacity_ = capacity;
  }

  // Gives the memory back; only when no slot holds anything.
  void release() {
    slots_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;
};

}  // namespace velk::utp
