// Lower-case hexadecimal text, the form in which the store shows hashes,
// identity ids and byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::document {

using Bytes = std::vector<std::uint8_t>;

// Two lower-case digits per byte; the empty input gives the empty text.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Value of one hex digit (either case), or -1.
int hex_digit_value(char c);

// True for a text of exactly 64 lower-case hex digits (an id as the store
// writes it).
bool is_lower_hex64(std::string_view text);

}  // namespace velk::document
