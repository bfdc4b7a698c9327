/*
 * Looks up embedded files by exact key and unpacks the match through a streaming brotli decoder,
 * one 4096-byte block at a time. Each lookup creates its own decoder and buffer, so lookups share
 * no changing state.
 */
#include "velk/shell/asset_table.h"

#include <brotli/decode.h>

#include <memory>

namespace velk::shell {

namespace {

constexpr std::size_t kBlock = 4096;

std::optional<std::vector<std::uint8_t>> decompress(const AssetEntry& entry) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Only a starting guess; the vector grows when the output is larger.
  out.reserve(entry.stored_size);
  const std::uint8_t* next_in = entry.data;
  std::size_t avail_in = entry.stored_size;
  std::uint8_t block[kBlock];
  for (;;) {
    std::uint8_t* next_out = block;
    std::size_t avail_out = kBlock;
    auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The block is appended before the result is examined, because the final call can deliver
    // output along with success.
    out.insert(out.end(), block, next_out);
    // Bytes left over after the end of the stream count as a damaged entry.
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or the stream ended early
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AssetTable::lookup(std::string_view key) const {
  for (const auto& entry : entries_) {
    // The scan is linear and the first matching key decides, even when its data fails to
    // decompress.
    if (entry.data != nullptr && key == entry.key) return decompress(entry);
  }
  return std::nullopt;
}

std::size_t AssetTable::stored_bytes() const {
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.stored_size;
  return n;
}

std::size_t AssetTable::uncompressed_bytes() const {
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.size;
  return n;
}

}  // namespace velk::shell
