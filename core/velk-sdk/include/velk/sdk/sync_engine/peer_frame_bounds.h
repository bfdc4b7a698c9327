// What a frame from a peer may be, checked before it is decoded: the sync
// event loop decodes every peer's frames on its one thread, and a frame of
// many tiny items decodes to many times its own size. A frame is at most
// what the core-to-core link carries in one wrapped frame, and its items are
// counted on the raw bytes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velk::sdk {

// Bytes of one frame: the link's wrapped frame holds this and its wrapping.
inline constexpr std::size_t kMaxPeerFrameBytes = 16352;
// CBOR items (every container, element, key, value and tag) of one frame.
// An answer that fills the frame with log entries holds far fewer.
inline constexpr std::size_t kMaxPeerFrameItems = 4096;
// Nesting of one frame's containers and tags.
inline constexpr unsigned kMaxPeerFrameDepth = 64;

// The number of items of the first CBOR item of `in`, counted without
// decoding it; nothing when it is not well-formed, is nested deeper than
// `max_depth` or holds more than `max_items` items.
std::optional<std::size_t> count_cbor_items(std::span<const std::uint8_t> in, std::size_t max_items,
                                            unsigned max_depth);

// The request id of a reply frame ({"ack"|"err": id, ...}), read without
// decoding the rest; nothing for any other frame.
std::optional<std::uint64_t> peek_reply_id(std::span<const std::uint8_t> in);

}  // namespace velk::sdk
