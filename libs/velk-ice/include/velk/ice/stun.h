// STUN messages (RFC 8489): a parser that reads every attribute within the
// datagram's bounds and refuses what does not fit, and a writer into a
// caller-provided buffer. Neither allocates.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velk/ice/stun_format.h"

namespace velk::ice::stun {

struct TransactionId {
  uint8_t bytes[kTransactionIdSize] = {};
  bool operator==(const TransactionId&) const = default;
};

struct Message {
  uint16_t method = 0;
  uint16_t cls = 0;  // one of the kClass values
  TransactionId transaction;

  std::optional<sockaddr_storage> xor_mapped;  // AF_INET or AF_INET6
  std::string_view username;                   // points into the datagram
  std::optional<uint32_t> priority;
  bool use_candidate = false;
  std::optional<uint64_t> ice_controlling;
  std::optional<uint64_t> ice_controlled;
  std::optional<uint16_t> error_code;
  bool unknown_required = false;  // an attribute we must understand but do not
  uint16_t unknown[kMaxUnknownReported] = {};  // the first of them, for a 420 answer
  size_t unknown_count = 0;

  // Where the integrity and fingerprint attributes start (0: absent).
  size_t integrity_at = 0;
  size_t fingerprint_at = 0;
};

// True when the datagram looks like STUN at all (top bits, cookie, length);
// used to tell STUN from application data on a shared socket.
bool looks_like_stun(const uint8_t* data, size_t length);

// The whole message, or nothing when any field does not fit its bounds.
std::optional<Message> parse(const uint8_t* data, size_t length);

// Checks against the original datagram the message was parsed from.
bool check_integrity(const uint8_t* data, size_t length, const Message& m, std::string_view key);
bool check_fingerprint(const uint8_t* data, size_t length, const Message& m);

// Builds one message of at most kMaxMessage bytes in `buffer`. Calls after a
// failed one do nothing;
// `finish` reports whether everything fitted.
class Writer {
 public:
  Writer(uint8_t* buffer, size_t capacity, uint16_t method, uint16_t cls, const TransactionId& id);

  void add_xor_address(uint16_t type, const sockaddr* address);
  void add_bytes(uint16_t type, const void* data, size_t length);
  void add_u32(uint16_t type, uint32_t value);
  void add_u64(uint16_t type, uint64_t value);
  void add_error(uint16_t code, std::string_view reason);
  void add_u16_list(uint16_t type, const uint16_t* values, size_t count);
  void add_integrity(std::string_view key);
  void add_fingerprint();

  // The message length, or 0 when it did not fit.
  size_t finish() const { return ok_ ? size_ : 0; }

 private:
  uint8_t* begin_attribute(uint16_t type, size_t length);
  void set_length(size_t attributes_end);

  uint8_t* buf_;
  size_t capacity_;
  size_t size_ = kHeaderSize;
  bool ok_ = true;
};

}  // namespace velk::ice::stun
