/*
 * Converts between bytes and padded base64 text with libsodium, sizing each output buffer for the
 * longest result first and cutting it to the real length afterwards.
 */
#include "base64_text.h"

#include <sodium.h>

namespace velk::dashboard::testing {

std::string to_base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64(const std::string& text) {
  // Decoding never yields more bytes than there are characters, so the text's own length is room
  // enough: "AQID" (4) gives 3.
  std::vector<std::uint8_t> out(text.size());
  size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace velk::dashboard::testing
