// SdkError: the one error type of every app-link and RPC operation. message()
// gives the fixed text of each variant; debug() names the variant and its
// fields for logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velk::sdk {

class SdkError {
 public:
  enum class Kind : uint8_t {
    Io,              // "io: {}"
    CborEncode,      // "cbor encode: {}"
    CborDecode,      // "cbor decode: {}"
    BadVersion,      // "unexpected frame version 0x{:02x}"
    OversizedFrame,  // "frame too large ({} bytes)"
    Remote,          // "rpc error {}: {}"
    NoData,          // "rpc returned no data"
    Decode,          // "decode: {}"
    Timeout,         // "request timed out after {}"
    Disconnected,    // "disconnected from velk-core"
    Handshake,       // "handshake with velk-core failed: {}"
    Denied,          // "velk-core refused this app: {}"
    CoreKeyChanged,  // "velk-core's host key changed (pinned {}…, now {}…); ..."
    Credential,      // "app credential: {}"
  };

  SdkError() : kind_(Kind::Disconnected) {}  // Result<void, E> needs a default

  static SdkError io(std::string text) { return SdkError(Kind::Io, std::move(text)); }
  // Io with the system's description of `errno_value`.
  static SdkError io_errno(int errno_value);
  static SdkError io_short_read() { return io("failed to fill whole buffer"); }
  static SdkError io_short_write() { return io("failed to write whole buffer"); }
  static SdkError cbor_encode(std::string text) { return SdkError(Kind::CborEncode, std::move(text)); }
  static SdkError cbor_decode(std::string text) { return SdkError(Kind::CborDecode, std::move(text)); }
  static SdkError bad_version(uint8_t byte);
  static SdkError oversized_frame(uint32_t length);
  static SdkError remote(int64_t code, std::string msg);
  static SdkError no_data() { return SdkError(Kind::NoData, {}); }
  static SdkError decode(std::string text) { return SdkError(Kind::Decode, std::move(text)); }
  static SdkError timeout(std::chrono::milliseconds after);
  static SdkError disconnected() { return SdkError(Kind::Disconnected, {}); }
  static SdkError handshake(std::string text) { return SdkError(Kind::Handshake, std::move(text)); }
  static SdkError denied(std::string reason) { return SdkError(Kind::Denied, std::move(reason)); }
  static SdkError core_key_changed(std::string pinned, std::string now);
  static SdkError credential(std::string text) { return SdkError(Kind::Credential, std::move(text)); }

  Kind kind() const { return kind_; }
  // The variant's text: Io, CborEncode, CborDecode, Decode, Handshake,
  // Denied (the reason), Credential, Remote (msg), CoreKeyChanged (pinned).
  const std::string& text() const { return text_; }
  int64_t code() const { return code_; }             // Remote
  const std::string& now() const { return second_; }  // CoreKeyChanged
  uint32_t number() const { return number_; }          // BadVersion byte, OversizedFrame length
  std::chrono::milliseconds after() const { return after_; }  // Timeout

  std::string message() const;
  std::string debug() const;

  bool operator==(const SdkError&) const = default;

 private:
  SdkError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string second_;
  int64_t code_ = 0;
  uint32_t number_ = 0;
  std::chrono::milliseconds after_{0};
};

}  // namespace velk::sdk
