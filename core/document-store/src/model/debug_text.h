// Pieces of the debug forms of the store's errors: quoted texts, optionals,
// lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::document {

// A text in double quotes with backslash escapes for quotes, backslashes
// and control characters.
std::string debug_quote(std::string_view text);

inline std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : "None";
}

template <typename T>
std::string debug_list(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].debug();
  }
  return out + "]";
}

}  // namespace velk::document
