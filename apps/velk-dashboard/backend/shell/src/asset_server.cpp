/*
 * Turns a request path into a status, a content type and bytes from the asset table. The path is
 * cut at the query, decoded once and then checked segment by segment before a lookup sees it;
 * checking before decoding would let "%2e%2e" through as an ordinary name. A refused path gets
 * 404, an unknown one gets the page shell, and 500 remains for when even the shell cannot be read.
 */
#include "velk/shell/asset_server.h"

#include <optional>

namespace velk::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path. Refuses bad escapes, NUL bytes and escaped
// separators: a "/" or "\" that arrives encoded was meant to slip past a
// segment check.
std::optional<std::string> decode_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Two digits must follow the "%": in "a%2", i is 1 and 1 + 2 reaches the size 3, so the path
    // is refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hex_value(raw[i + 1]);
    const int lo = hex_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%41" this gives 4 * 16 + 1 = 65, the letter "A".
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0' || c == '/' || c == '\\') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

// Whether a decoded path (without its leading "/") stays inside the table.
bool stays_inside(std::string_view path) {
  if (!path.empty() && path.front() == '/') return false;  // absolute after the host
  if (path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound includes path.size(), so an empty last segment is visited too; start then becomes
  // size + 1 and ends the loop.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    if (segment == ".." || segment == ".") return false;
    start = end + 1;
  }
  return true;
}

AssetResponse not_found() {
  AssetResponse r;
  r.status = 404;
  r.content_type = "text/plain";
  const std::string_view text = "not found";
  r.body.assign(text.begin(), text.end());
  return r;
}

}  // namespace

AssetResponse serve_asset(const AssetTable& table, std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  // Lets "/docs/" find the same entries as "/docs", and turns "/" into the empty name that becomes
  // index.html.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto decoded = decode_path(path);
  if (!decoded) return not_found();
  std::string name = std::move(*decoded);
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (!stays_inside(name)) return not_found();
  if (name.empty()) name = "index.html";

  std::optional<std::vector<std::uint8_t>> bytes = table.lookup("/" + name);
  if (!bytes) bytes = table.lookup("/" + name + ".html");
  if (!bytes) bytes = table.lookup("/" + name + "/index.html");
  if (!bytes) bytes = table.lookup("/index.html");
  if (!bytes) {
    AssetResponse r;
    r.status = 500;
    r.content_type = "text/plain";
    const std::string text = "asset not found: " + name;
    r.body.assign(text.begin(), text.end());
    return r;
  }
  AssetResponse r;
  // Has to run before the move below, which empties the bytes.
  r.content_type = content_type_for(name, *bytes);
  r.body = std::move(*bytes);
  return r;
}

}  // namespace velk::shell
