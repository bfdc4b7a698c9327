// The program's own URL scheme and the test for "our own page".
#pragma once

#include <string_view>

namespace velk::shell {

inline constexpr std::string_view kScheme = "velk";
inline constexpr std::string_view kOrigin = "velk://app";
inline constexpr std::string_view kIndexUrl = "velk://app/index.html";

// Whether `uri` belongs to our scheme and host (any path, query or fragment).
bool is_own_origin(std::string_view uri);

// Whether `uri` shows our page shell: our origin and a path that the asset
// server answers with index.html ("/", "/index.html"; query and fragment
// ignored).
bool is_own_index(std::string_view uri);

}  // namespace velk::shell
