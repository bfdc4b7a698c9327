/*
 * Examines raw CBOR from a peer without building values from it. One function walks the item heads
 * and gives up once a limit on items or depth is passed, so a frame can be refused before it is
 * decoded. The other finds the request id in a reply, for frames that will not be decoded at all.
 */
#include "velk/sdk/sync_engine/peer_frame_bounds.h"

#include <limits>
#include <string>
#include <vector>

#include "velk/cbor/format.h"
#include "velk/cbor/reader.h"

namespace velk::sdk {

namespace {
// Items left at one open level; an indefinite container ends at its break.
constexpr std::uint64_t kUntilBreak = std::numeric_limits<std::uint64_t>::max();
}  // namespace

std::optional<std::size_t> count_cbor_items(std::span<const std::uint8_t> in, std::size_t max_items,
                                            unsigned max_depth) {
  using cbor::Major;
  // Works as a stack of items still due at each open level, in place of recursion. For [1, 2] the
  // array takes the top level from 1 to 0 and pushes 2, the two integers bring that to 0, and the
  // count is 3.
  std::vector<std::uint64_t> left{1};
  std::size_t pos = 0;
  std::size_t items = 0;
  while (!left.empty()) {
    if (left.back() == 0) {
      left.pop_back();
      continue;
    }
    auto head = cbor::read_head(in, pos);
    if (!head) return std::nullopt;
    pos += head->size;
    if (head->is_break()) {
      // A break is refused at the top level and inside a container of stated length.
      if (left.size() == 1 || left.back() != kUntilBreak) return std::nullopt;
      left.pop_back();
      continue;
    }
    if (left.back() != kUntilBreak) --left.back();
    if (++items > max_items) return std::nullopt;
    std::uint64_t inner = 0;
    switch (head->major) {
      case Major::Bytes:
      case Major::Text:
        // The length is compared with the bytes left, because adding a huge claimed length to pos
        // could wrap.
        if (head->indefinite) {
          inner = kUntilBreak;  // its chunks count as items
        } else if (head->arg > in.size() - pos) {
          return std::nullopt;
        } else {
          pos += static_cast<std::size_t>(head->arg);
        }
        break;
      case Major::Array: inner = head->indefinite ? kUntilBreak : head->arg; break;
      case Major::Map:
        if (head->indefinite) {
          inner = kUntilBreak;
        } else if (head->arg > max_items) {
          return std::nullopt;  // more entries than items allowed
        } else {
          inner = head->arg * 2;
        }
        break;
      case Major::Tag: inner = 1; break;
      default: break;
    }
    if (inner == 0) continue;
    // The bottom level is not a container, so max_depth nested levels are allowed. Empty
    // containers of stated length have already gone on above and are not held against the depth.
    if (left.size() > max_depth) return std::nullopt;
    left.push_back(inner);
  }
  return items;
}

std::optional<std::uint64_t> peek_reply_id(std::span<const std::uint8_t> in) {
  cbor::Cursor top(in);
  auto head = top.head();
  if (!head || head->major != cbor::Major::Map) return std::nullopt;
  auto entries = top.enter();
  if (!entries) return std::nullopt;
  while (!entries->at_end()) {
    std::string key;
    const bool text = entries->head() && entries->head()->major == cbor::Major::Text &&
                      entries->append_string(key).ok();
    if (!entries->skip()) return std::nullopt;
    if (entries->at_end()) return std::nullopt;
    if (text && (key == "ack" || key == "err")) {
      auto id = entries->integer();
      // CBOR integers run from -2^64 to 2^64-1, hence the wider type and both range checks before
      // the cast.
      if (!id || *id < 0 || *id > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) return std::nullopt;
      return static_cast<std::uint64_t>(*id);
    }
    if (!entries->skip()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velk::sdk
