/*
 * Converts log entries to a CBOR value and back. Encoding streams the entries into a byte buffer
 * and then decodes that buffer into a value. Decoding walks the value, with decode_fields applying
 * the same rules on unknown, repeated and missing keys to both entries and signatures. The first
 * failure is passed up as text and ends the whole decode, so a caller gets either the full list or
 * an error.
 */
#include "velk/sdk/sync/sync_items.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>

#include "../value_text.h"
#include "velk/cbor/codec.h"
#include "velk/cbor/writer.h"
#include "velk/sdk/sync/sync_format.h"

namespace velk::sdk::sync {
namespace {

void write_signature(cbor::Writer& w, const Signature& s) {
  // The header states the number of pairs before any is written, so it must agree with the
  // optional fields below. A signature with a signer but no claim has one pair more than the
  // required ones.
  w.begin_map(kSignatureRequiredPairs + (s.signer_id ? 1 : 0) + (s.claim ? 1 : 0));
  w.text(kUidKey);
  w.bytes(s.uid);
  if (s.signer_id) {
    w.text(kSignerIdKey);
    w.bytes(*s.signer_id);
  }
  w.text(kAlgoKey);
  w.text(s.algo);
  w.text(kSignKey);
  w.bytes(s.sign);
  if (s.claim) {
    w.text(kClaimKey);
    w.bytes(*s.claim);
  }
}

void write_entry(cbor::Writer& w, const LogEntry& e) {
  w.begin_map(kEntryRequiredPairs + (e.received_at ? 1 : 0) + (e.signatures ? 1 : 0));
  w.text(kHashKey);
  w.bytes(e.hash.span());
  w.text(kDataKey);
  w.bytes(e.data);
  w.text(kTimeKey);
  // A negative time is written as its unsigned 64-bit pattern, and unsigned64 reverses that on
  // reading: -1 goes out as 2^64 - 1 and comes back as -1.
  w.uint(static_cast<std::uint64_t>(e.time));
  if (e.received_at) {
    w.text(kReceivedAtKey);
    w.uint(static_cast<std::uint64_t>(*e.received_at));
  }
  // A list that is present but empty is still written, as an empty array, and so stays distinct
  // from an absent one.
  if (e.signatures) {
    w.text(kSignedKey);
    w.begin_array(e.signatures->size());
    for (const auto& s : *e.signatures) write_signature(w, s);
  }
}

// Decoding: every function gives the first failure's text.
using Text = std::string;
using document::Bytes;

std::string duplicate(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

Result<Bytes, Text> byte_string(const cbor::Value& v) {
  if (!v.is_bytes()) return err(invalid_type(v, "bytes"));
  return v.as_bytes();
}

Result<std::int64_t, Text> unsigned64(const cbor::Value& v) {
  if (!v.is_integer()) return err(invalid_type(v, "u64"));
  const cbor::Integer n = v.as_integer();
  // Both bounds are checked before the casts, since CBOR integers reach down to -2^64 and a cast
  // would silently wrap them.
  if (n < 0 || n > std::numeric_limits<std::uint64_t>::max()) {
    return err("invalid value: " + unexpected_text(v) + ", expected u64");
  }
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(n));
}

Result<std::optional<Bytes>, Text> optional_bytes(const cbor::Value& v) {
  // Null reads the same as a field left out.
  if (v.is_null()) return std::optional<Bytes>{};
  auto b = byte_string(v);
  if (!b) return err(std::move(b).error());
  return std::optional<Bytes>(std::move(b).value());
}

// Index of `key` in `keys`, or keys.size().
template <std::size_t N>
std::size_t key_index(const std::array<std::string_view, N>& keys, const cbor::Value& key) {
  // A key that is not text counts as unknown, so decode_fields skips it instead of failing.
  if (!key.is_text()) return N;
  for (std::size_t i = 0; i < N; ++i) {
    if (key.as_text() == keys[i]) return i;
  }
  return N;
}

// Walks a map of `expected` with fields named by `keys`: unknown keys are
// skipped, a repeated key fails, each known one goes to `on_field(index,
// value)`, and every index in `required` must have been seen.
template <std::size_t N, typename OnField>
Result<void, Text> decode_fields(const cbor::Value& v, const char* expected,
                                 const std::array<std::string_view, N>& keys,
                                 std::initializer_list<std::size_t> required, OnField on_field) {
  if (!v.is_map()) return err(invalid_type(v, expected));
  std::array<bool, N> seen{};
  for (const auto& [k, value] : v.as_map()) {
    const std::size_t i = key_index(keys, k);
    if (i == N) continue;
    // Tested before on_field runs, so a repeated key never overwrites the first value.
    if (seen[i]) return err(duplicate(keys[i]));
    seen[i] = true;
    if (auto r = on_field(i, value); !r) return r;
  }
  // Runs after the walk, so a bad value is reported ahead of a missing field. The order of
  // `required` decides which name is given: an entry lacking both data and time names data.
  for (std::size_t i : required) {
    if (!seen[i]) return err(missing(keys[i]));
  }
  return {};
}

Result<Signature, Text> decode_signature(const cbor::Value& v) {
  // The order must match kKeys, because decode_fields passes the position in that array as the
  // case label.
  enum { kUid, kSignerId, kAlgo, kSign, kClaim };
  static constexpr std::array<std::string_view, 5> kKeys = {kUidKey, kSignerIdKey, kAlgoKey,
                                                            kSignKey, kClaimKey};
  Signature s;
  auto fields = decode_fields(v, "struct Signature", kKeys, {kUid, kAlgo, kSign},
                              [&](std::size_t i, const cbor::Value& value) -> Result<void, Text> {
    switch (i) {
      case kUid:
      case kSign: {
        auto b = byte_string(value);
        if (!b) return err(std::move(b).error());
        (i == kUid ? s.uid : s.sign) = std::move(b).value();
        break;
      }
      case kAlgo:
        if (!value.is_text()) return err(invalid_type(value, "a string"));
        s.algo = value.as_text();
        break;
      // Covers kSignerId and kClaim, which may both be null. A further field would land here too
      // unless it gets its own case.
      default: {
        auto b = optional_bytes(value);
        if (!b) return err(std::move(b).error());
        (i == kSignerId ? s.signer_id : s.claim) = std::move(b).value();
        break;
      }
    }
    return {};
  });
  if (!fields) return err(std::move(fields).error());
  return s;
}

Result<std::optional<std::vector<Signature>>, Text> decode_signed(const cbor::Value& v) {
  // Null gives no list at all, while an empty array gives a list with no signatures.
  if (v.is_null()) return std::optional<std::vector<Signature>>{};
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<Signature> out;
  out.reserve(v.as_array().size());
  for (const auto& element : v.as_array()) {
    auto s = decode_signature(element);
    if (!s) return err(std::move(s).error());
    out.push_back(std::move(s).value());
  }
  return std::optional<std::vector<Signature>>(std::move(out));
}

Result<LogEntry, Text> decode_entry(const cbor::Value& v) {
  // Tied to the order of kKeys below, as in decode_signature.
  enum { kHash, kData, kTime, kReceivedAt, kSigned };
  static constexpr std::array<std::string_view, 5> kKeys = {kHashKey, kDataKey, kTimeKey,
                                                            kReceivedAtKey, kSignedKey};
  LogEntry e;
  auto fields = decode_fields(v, "struct LogEntry", kKeys, {kHash, kData, kTime},
                              [&](std::size_t i, const cbor::Value& value) -> Result<void, Text> {
    switch (i) {
      case kHash: {
        auto b = byte_string(value);
        if (!b) return err(std::move(b).error());
        auto hash = document::Hash::from_bytes(*b);
        // A hash of any other length fails the entry; a 20-byte one gives "Hash must be 32 bytes,
        // got 20".
        if (!hash) return err("Hash must be 32 bytes, got " + std::to_string(b->size()));
        e.hash = *hash;
        break;
      }
      case kData: {
        auto b = byte_string(value);
        if (!b) return err(std::move(b).error());
        e.data = std::move(b).value();
        break;
      }
      case kTime: {
        auto t = unsigned64(value);
        if (!t) return err(std::move(t).error());
        e.time = *t;
        break;
      }
      case kReceivedAt: {
        // Null leaves received_at unset, but the key still counts as seen, so a second one is a
        // duplicate. A null time, by contrast, is an error.
        if (value.is_null()) break;
        auto t = unsigned64(value);
        if (!t) return err(std::move(t).error());
        e.received_at = *t;
        break;
      }
      default: {
        auto s = decode_signed(value);
        if (!s) return err(std::move(s).error());
        e.signatures = std::move(s).value();
        break;
      }
    }
    return {};
  });
  if (!fields) return err(std::move(fields).error());
  return e;
}

}  // namespace

cbor::Value encode_sync_items(std::span<const LogEntry> items) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kEncodeScratchSize);
  cbor::Writer w(buffer);
  w.begin_array(items.size());
  for (const auto& e : items) write_entry(w, e);
  // One check after all the writes is enough to discard the buffer. Failure gives a null value and
  // not an error, and decode_sync_items rejects that because it is no array.
  if (!w.ok()) return cbor::Value::null();
  // The limit has to admit the nesting written above: the list, an entry's map, its signature
  // array and each signature's map. A value too deep for it would turn the whole result into null.
  auto value = cbor::decode(buffer, cbor::DecodeOptions{kReadBackMaxDepth});
  if (!value) return cbor::Value::null();
  return std::move(value).value();
}

Result<std::vector<LogEntry>, std::string> decode_sync_items(const cbor::Value& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  std::vector<LogEntry> out;
  out.reserve(value.as_array().size());
  for (const auto& element : value.as_array()) {
    auto e = decode_entry(element);
    if (!e) return err(std::move(e).error());
    out.push_back(std::move(e).value());
  }
  return out;
}

}  // namespace velk::sdk::sync
