/*
 * Builds the SDK's error values and turns them into text. The factories here set the kind and fill
 * the members that kind needs, such as text_, number_, code_ or after_. message() and debug()
 * later switch on kind_ and read those same members back, so a new kind needs a case in both
 * switches. message() gives a sentence for people, and debug() gives the kind's name with its raw
 * fields.
 */
#include "velk/sdk/sdk_error.h"

#include <fmt/format.h>

#include <cstring>

namespace velk::sdk {

namespace {

// "15s", "1.5s", "0.25s": seconds with as many decimals as needed.
std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // Padding to three digits keeps the place value: 1050 ms gives "050", trimmed to "05", so the
  // result is "1.05s" and not "1.5s". Whole seconds have already returned above.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

}  // namespace

SdkError SdkError::io_errno(int errno_value) {
  char buf[256];
  // The GNU form of strerror_r returns the text's address, which may be a static string that
  // leaves buf untouched, so only the returned pointer is read.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return io(fmt::format("{} (os error {})", text, errno_value));
}

SdkError SdkError::bad_version(uint8_t byte) {
  SdkError e(Kind::BadVersion, {});
  // number_ is shared with oversized_frame; the kind decides whether it prints as a hex byte or as
  // a length.
  e.number_ = byte;
  return e;
}

SdkError SdkError::oversized_frame(uint32_t length) {
  SdkError e(Kind::OversizedFrame, {});
  e.number_ = length;
  return e;
}

SdkError SdkError::remote(int64_t code, std::string msg) {
  SdkError e(Kind::Remote, std::move(msg));
  e.code_ = code;
  return e;
}

SdkError SdkError::timeout(std::chrono::milliseconds after) {
  SdkError e(Kind::Timeout, {});
  e.after_ = after;
  return e;
}

SdkError SdkError::core_key_changed(std::string pinned, std::string now) {
  // The pinned key goes into text_ and the new one into second_. Swapping them would reverse both
  // printed forms without any compile error.
  SdkError e(Kind::CoreKeyChanged, std::move(pinned));
  e.second_ = std::move(now);
  return e;
}

std::string SdkError::message() const {
  switch (kind_) {
    case Kind::Io: return "io: " + text_;
    case Kind::CborEncode: return "cbor encode: " + text_;
    case Kind::CborDecode: return "cbor decode: " + text_;
    case Kind::BadVersion: return fmt::format("unexpected frame version 0x{:02x}", number_);
    case Kind::OversizedFrame: return fmt::format("frame too large ({} bytes)", number_);
    case Kind::Remote: return fmt::format("rpc error {}: {}", code_, text_);
    case Kind::NoData: return "rpc returned no data";
    case Kind::Decode: return "decode: " + text_;
    case Kind::Timeout: return "request timed out after " + seconds_text(after_);
    case Kind::Disconnected: return "disconnected from velk-core";
    case Kind::Handshake: return "handshake with velk-core failed: " + text_;
    case Kind::Denied: return "velk-core refused this app: " + text_;
    case Kind::CoreKeyChanged:
      return fmt::format(
          "velk-core's host key changed (pinned {}\u2026, now {}\u2026); if Velk was reset or "
          "replaced on purpose, forget the pinned core and reconnect",
          text_, second_);
    case Kind::Credential: return "app credential: " + text_;
  }
  // The switch has no default label, so a compiler that warns about unhandled enum values can
  // point at a missing Kind. Such a value gives an empty text.
  return {};
}

std::string SdkError::debug() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({:?})", text_);
    case Kind::CborEncode: return fmt::format("CborEncode({:?})", text_);
    case Kind::CborDecode: return fmt::format("CborDecode({:?})", text_);
    case Kind::BadVersion: return fmt::format("BadVersion({})", number_);
    case Kind::OversizedFrame: return fmt::format("OversizedFrame({})", number_);
    // Doubled braces print as single ones, and {:?} quotes and escapes the text, so a line break
    // in a remote message stays on one line.
    case Kind::Remote: return fmt::format("Remote {{ code: {}, msg: {:?} }}", code_, text_);
    case Kind::NoData: return "NoData";
    case Kind::Decode: return fmt::format("Decode({:?})", text_);
    case Kind::Timeout: return fmt::format("Timeout({})", seconds_text(after_));
    case Kind::Disconnected: return "Disconnected";
    case Kind::Handshake: return fmt::format("Handshake({:?})", text_);
    case Kind::Denied: return fmt::format("Denied({:?})", text_);
    case Kind::CoreKeyChanged:
      return fmt::format("CoreKeyChanged {{ pinned: {:?}, now: {:?} }}", text_, second_);
    case Kind::Credential: return fmt::format("Credential({:?})", text_);
  }
  return {};
}

}  // namespace velk::sdk
