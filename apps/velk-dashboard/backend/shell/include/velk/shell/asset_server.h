// Answers the web view's requests for the program's own URL scheme from the
// embedded asset table. Pure: the scheme handler turns the answer into a
// WebKit response and adds the origin header.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/shell/asset_table.h"

namespace velk::shell {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
};

// Serves the path part of a request URL (query and fragment are dropped
// here). Unknown paths fall back to the page shell, so the page's own routes
// load it; paths that try to leave the table (".." or "." segments, encoded
// or backslash separators, a second leading "/", bad escapes) get 404.
AssetResponse serve_asset(const AssetTable& table, std::string_view path);

// The content type for served bytes: their signature first (except for
// ".svg"), then the requested path's extension.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);

}  // namespace velk::shell
