/*
 * Parses, checks and builds STUN messages in buffers the caller owns. parse() validates the
 * framing and records attribute values, along with the offsets of the integrity and fingerprint
 * attributes; it does not verify either one, so callers follow it with check_integrity() and
 * check_fingerprint() on the same bytes. Writer appends attributes in call order and keeps the
 * header length current after each. Integrity covers what was added before it, and the fingerprint
 * must come last, because parse() refuses anything after it. Both directions share the same two
 * checksum helpers.
 */
#include "velk/ice/stun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "bytes.h"

namespace velk::ice::stun {

namespace {

// Each entry is the CRC-32 of one byte value, worked out bit by bit with the low bit first. Entry
// 128 shifts right seven times to 1, and the eighth step then gives 0xEDB88320.
std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

const std::array<uint32_t, 256>& crc_table() {
  // Built on first use; initialisation of a function-local static is thread-safe, so several
  // threads may call this at once.
  static const std::array<uint32_t, 256> table = make_crc_table();
  return table;
}

// HMAC-SHA1 over the message before the attribute at `at`, with the header
// length as if the message ended after that attribute.
void integrity_over(const uint8_t* data, size_t at, size_t attribute_size, std::string_view key, uint8_t* out) {
  // The copy lets the length field be changed while the caller's message stays untouched; at must
  // not exceed kMaxMessage. With the attribute at offset 40, the length becomes 40 + 24 - 20 = 44,
  // even if a fingerprint follows and the real header says 52.
  uint8_t covered[kMaxMessage];
  std::memcpy(covered, data, at);
  store16(covered + kLength, static_cast<uint16_t>(at + attribute_size - kHeaderSize));
  unsigned int out_length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), covered, at, out, &out_length);
}

// Only the header is copied, since only its length field differs from the message; the bytes from
// there up to at are read in place. The CRC runs on across both loops, so their order matters.
uint32_t fingerprint_over(const uint8_t* data, size_t at) {
  uint8_t head[kHeaderSize];
  std::memcpy(head, data, kHeaderSize);
  store16(head + kLength, static_cast<uint16_t>(at + kAttrHeaderSize + kFingerprintSize - kHeaderSize));
  uint32_t c = 0xFFFFFFFFu;
  const auto& table = crc_table();
  for (uint8_t b : head) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  for (size_t i = kHeaderSize; i < at; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return (c ^ 0xFFFFFFFFu) ^ kFingerprintXor;
}

bool parse_xor_address(const uint8_t* v, size_t length, const uint8_t* header, sockaddr_storage& out) {
  if (length < 4) return false;
  std::memset(&out, 0, sizeof out);
  // The port is masked with the top half of the cookie: port 3478 (0x0D96) travels as 0x0D96 ^
  // 0x2112 = 0x2C84, and the same XOR restores it.
  uint16_t port = static_cast<uint16_t>(load16(v + 2) ^ (kMagicCookie >> 16));
  if (v[1] == kFamilyIpv4) {
    if (length != kAddressIpv4Size) return false;
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(load32(v + 4) ^ kMagicCookie);
    return true;
  }
  if (v[1] == kFamilyIpv6) {
    if (length != kAddressIpv6Size) return false;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    // The sixteen mask bytes run from the cookie straight on into the transaction ID, so an IPv6
    // address can only be decoded with its own message's header.
    for (size_t i = 0; i < 16; ++i) in6->sin6_addr.s6_addr[i] = v[4 + i] ^ header[kCookie + i];
    return true;
  }
  return false;
}

// Checks one attribute's value and records it; false refuses the message.
bool take_attribute(Message& m, uint16_t type, const uint8_t* v, size_t length, const uint8_t* header) {
  switch (type) {
    case kAttrXorMappedAddress: {
      sockaddr_storage a;
      if (!parse_xor_address(v, length, header, a)) return false;
      m.xor_mapped = a;
      return true;
    }
    case kAttrUsername:
      if (length > kMaxUsername) return false;
      m.username = std::string_view(reinterpret_cast<const char*>(v), length);
      return true;
    case kAttrPriority:
      if (length != 4) return false;
      m.priority = load32(v);
      return true;
    case kAttrUseCandidate:
      if (length != 0) return false;
      m.use_candidate = true;
      return true;
    case kAttrIceControlling:
    case kAttrIceControlled: {
      if (length != 8) return false;
      uint64_t tie = uint64_t{load32(v)} << 32 | load32(v + 4);
      (type == kAttrIceControlling ? m.ice_controlling : m.ice_controlled) = tie;
      return true;
    }
    case kAttrErrorCode:
      if (length < 4 || length > 4 + 763) return false;
      if ((v[2] & 0x07) < 3 || (v[2] & 0x07) > 6 || v[3] > 99) return false;
      // The class digit and the remainder are separate bytes: 4 and 87 make 487.
      m.error_code = static_cast<uint16_t>((v[2] & 0x07) * 100 + v[3]);
      return true;
    case kAttrUnknownAttributes:
      return length % 2 == 0;
    case kAttrMappedAddress:
    case kAttrSoftware:
      return true;
    default:
      if (type < kAttrOptionalStart) {
        m.unknown_required = true;
        // The list is capped, but unknown_required stays set for types beyond the cap, so the
        // message still counts as not understood.
        if (m.unknown_count < kMaxUnknownReported) m.unknown[m.unknown_count++] = type;
      }
      return true;
  }
}

}  // namespace

// The size test must come first, as the others read header bytes. The two zero top bits, the
// cookie and an exact length together tell STUN apart from other datagrams on the same socket.
bool looks_like_stun(const uint8_t* data, size_t length) {
  return length >= kHeaderSize && (data[0] & 0xC0) == 0 && load32(data + kCookie) == kMagicCookie &&
         load16(data + kLength) == length - kHeaderSize;
}

std::optional<Message> parse(const uint8_t* data, size_t length) {
  if (!looks_like_stun(data, length) || length % 4 != 0 || length > kMaxMessage) return std::nullopt;
  Message m;
  uint16_t type = load16(data + kType);
  m.cls = type & kClassMask;
  // The class bits sit in between the method bits, so the method is closed up from three pieces.
  // Type 0x0101 gives method 1, while its 0x0100 bit belongs to the class.
  m.method = static_cast<uint16_t>((type & 0x000F) | (type & 0x00E0) >> 1 | (type & 0x3E00) >> 2);
  std::memcpy(m.transaction.bytes, data + kTransactionId, kTransactionIdSize);

  size_t at = kHeaderSize;
  size_t count = 0;
  while (at < length) {
    if (length - at < kAttrHeaderSize || ++count > kMaxAttributes) return std::nullopt;
    uint16_t attr = load16(data + at + kAttrType);
    size_t attr_length = load16(data + at + kAttrLength);
    // Values are padded to a multiple of four, so a length of 5 occupies 8 bytes. The length field
    // itself holds the unpadded size, which is what the attribute checks see.
    size_t padded = (attr_length + 3) & ~size_t{3};
    const uint8_t* value = data + at + kAttrHeaderSize;
    if (length - at - kAttrHeaderSize < padded) return std::nullopt;

    // Offset 0 can stand for "absent" because attributes start after the header.
    if (m.fingerprint_at) return std::nullopt;  // nothing may follow the fingerprint
    if (attr == kAttrFingerprint) {
      if (attr_length != kFingerprintSize) return std::nullopt;
      m.fingerprint_at = at;
    } else if (m.integrity_at) {
      // After the integrity only the fingerprint counts; the rest is ignored.
    } else if (attr == kAttrMessageIntegrity) {
      if (attr_length != kIntegritySize) return std::nullopt;
      m.integrity_at = at;
    } else if (!take_attribute(m, attr, value, attr_length, data)) {
      return std::nullopt;
    }
    at += kAttrHeaderSize + padded;
  }
  return m;
}

bool check_integrity(const uint8_t* data, size_t length, const Message& m, std::string_view key) {
  if (m.integrity_at == 0 || m.integrity_at + kAttrHeaderSize + kIntegritySize > length) return false;
  uint8_t mac[EVP_MAX_MD_SIZE];
  integrity_over(data, m.integrity_at, kAttrHeaderSize + kIntegritySize, key, mac);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
  // much of a guessed MAC was right.
  return CRYPTO_memcmp(mac, data + m.integrity_at + kAttrHeaderSize, kIntegritySize) == 0;
}

bool check_fingerprint(const uint8_t* data, size_t length, const Message& m) {
  if (m.fingerprint_at == 0 || m.fingerprint_at + kAttrHeaderSize + kFingerprintSize > length) return false;
  return fingerprint_over(data, m.fingerprint_at) == load32(data + m.fingerprint_at + kAttrHeaderSize);
}

// Capacity is capped at kMaxMessage because integrity_over copies the message into a buffer of
// that size. The method bits are spread around the class bits, the reverse of what parse() does.
Writer::Writer(uint8_t* buffer, size_t capacity, uint16_t method, uint16_t cls, const TransactionId& id)
    : buf_(buffer), capacity_(std::min(capacity, kMaxMessage)) {
  if (capacity < kHeaderSize) {
    ok_ = false;
    return;
  }
  uint16_t type = static_cast<uint16_t>((method & 0x000F) | (method & 0x0070) << 1 | (method & 0x0F80) << 2 | cls);
  store16(buf_ + kType, type);
  store16(buf_ + kLength, 0);
  store32(buf_ + kCookie, kMagicCookie);
  std::memcpy(buf_ + kTransactionId, id.bytes, kTransactionIdSize);
}

// Reserves space and returns where the value goes, or null when it does not fit. A failure is
// sticky: once ok_ is false, later attributes are refused too, so a message never carries on with
// one missing. Only the padding is zeroed; the caller must fill every byte of the value.
uint8_t* Writer::begin_attribute(uint16_t type, size_t length) {
  size_t padded = (length + 3) & ~size_t{3};
  if (!ok_ || length > 0xFFFF || capacity_ - size_ < kAttrHeaderSize + padded) {
    ok_ = false;
    return nullptr;
  }
  uint8_t* a = buf_ + size_;
  store16(a + kAttrType, type);
  store16(a + kAttrLength, static_cast<uint16_t>(length));
  std::memset(a + kAttrHeaderSize + length, 0, padded - length);
  size_ += kAttrHeaderSize + padded;
  set_length(size_);
  return a + kAttrHeaderSize;
}

void Writer::set_length(size_t end) { store16(buf_ + kLength, static_cast<uint16_t>(end - kHeaderSize)); }

void Writer::add_xor_address(uint16_t type, const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(address);
    uint8_t* v = begin_attribute(type, kAddressIpv4Size);
    if (!v) return;
    v[0] = 0;
    v[1] = kFamilyIpv4;
    store16(v + 2, static_cast<uint16_t>(ntohs(in->sin_port) ^ (kMagicCookie >> 16)));
    store32(v + 4, ntohl(in->sin_addr.s_addr) ^ kMagicCookie);
  } else if (address->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    uint8_t* v = begin_attribute(type, kAddressIpv6Size);
    if (!v) return;
    v[0] = 0;
    v[1] = kFamilyIpv6;
    store16(v + 2, static_cast<uint16_t>(ntohs(in6->sin6_port) ^ (kMagicCookie >> 16)));
    for (size_t i = 0; i < 16; ++i) v[4 + i] = in6->sin6_addr.s6_addr[i] ^ buf_[kCookie + i];
  } else {
    ok_ = false;
  }
}

void Writer::add_bytes(uint16_t type, const void* data, size_t length) {
  uint8_t* v = begin_attribute(type, length);
  if (v && length > 0) std::memcpy(v, data, length);
}

void Writer::add_u32(uint16_t type, uint32_t value) {
  if (uint8_t* v = begin_attribute(type, 4)) store32(v, value);
}

void Writer::add_u64(uint16_t type, uint64_t value) {
  if (uint8_t* v = begin_attribute(type, 8)) {
    store32(v, static_cast<uint32_t>(value >> 32));
    store32(v + 4, static_cast<uint32_t>(value));
  }
}

void Writer::add_error(uint16_t code, std::string_view reason) {
  if (uint8_t* v = begin_attribute(kAttrErrorCode, 4 + reason.size())) {
    // The reserved bytes need clearing here, since begin_attribute leaves the value as it was.
    v[0] = v[1] = 0;
    v[2] = static_cast<uint8_t>(code / 100);
    v[3] = static_cast<uint8_t>(code % 100);
    std::memcpy(v + 4, reason.data(), reason.size());
  }
}

void Writer::add_u16_list(uint16_t type, const uint16_t* values, size_t count) {
  if (uint8_t* v = begin_attribute(type, 2 * count))
    for (size_t i = 0; i < count; ++i) store16(v + 2 * i, values[i]);
}

void Writer::add_integrity(std::string_view key) {
  // Taken before begin_attribute moves size_ on: the MAC covers the bytes ahead of this attribute,
  // and its own value is still unwritten.
  size_t at = size_;
  if (uint8_t* v = begin_attribute(kAttrMessageIntegrity, kIntegritySize))
    integrity_over(buf_, at, kAttrHeaderSize + kIntegritySize, key, v);
}

void Writer::add_fingerprint() {
  size_t at = size_;
  if (uint8_t* v = begin_attribute(kAttrFingerprint, kFingerprintSize)) store32(v, fingerprint_over(buf_, at));
}

}  // namespace velk::ice::stun
