// Standard base64 with padding, as the stdio host carries channel frames in
// its JSON lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk::dashboard::testing {

std::string to_base64(const std::vector<std::uint8_t>& bytes);
// Nothing for text that is not base64.
std::optional<std::vector<std::uint8_t>> from_base64(const std::string& text);

}  // namespace velk::dashboard::testing
