// The web UI's files, brotli-compressed at build time and compiled into the
// program. Entries stay compressed in static data; a lookup decompresses one
// entry into a fresh buffer, so nothing is cached and nothing is read from
// disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velk::shell {

struct AssetEntry {
  // The file's path under the web UI's build folder, with a leading "/".
  const char* key;
  const unsigned char* data;  // one brotli stream
  std::size_t stored_size;
  std::size_t size;  // uncompressed
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  // The uncompressed bytes under exactly this key; nothing when there is no
  // such entry or its stream does not decompress.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;

  std::span<const AssetEntry> entries() const { return entries_; }
  std::size_t stored_bytes() const;
  std::size_t uncompressed_bytes() const;

 private:
  std::span<const AssetEntry> entries_;
};

// The table built from the web UI's build output (or the placeholder page
// when there is none yet).
const AssetTable& dashboard_assets();

}  // namespace velk::shell
