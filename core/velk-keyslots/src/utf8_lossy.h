// Text of a path for the key-slot file: valid UTF-8 kept, each invalid
// sequence replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace velk::keyslots::detail {

std::string utf8_lossy(std::string_view bytes);

}  // namespace velk::keyslots::detail
