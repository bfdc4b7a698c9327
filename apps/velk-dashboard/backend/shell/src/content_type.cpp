// Content types of served assets: a signature sniff over the bytes, then the
// extension of the requested path.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "velk/shell/asset_server.h"

namespace velk::shell {

namespace {

// The length test comes first so that memcmp stays within the bytes: "WEBP" at offset 8 needs at
// least 12 of them.
bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view sig) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// HTML as browsers sniff it: a known opening tag after leading white space,
// without regard to case, followed by ">" or a space.
bool looks_like_html(std::span<const std::uint8_t> b) {
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV",  "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR",   "<P",    "<!--"};
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
  for (auto tag : kTags) {
    // The extra byte is the one after the tag, read below; content that ends right at the tag does
    // not match.
    if (b.size() < i + tag.size() + 1) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) {
      // Only the content is upper-cased, so the tags in the table must be written in capitals.
      same = std::toupper(b[i + k]) == static_cast<unsigned char>(tag[k]);
    }
    const auto next = b[i + tag.size()];
    // The following character tells short tags from longer ones: "<BODY>" does not match "<B",
    // because an "O" follows, but does match "<BODY".
    if (same && (next == '>' || next == ' ')) return true;
  }
  return false;
}

// Returns the type of the first signature that fits, then tries HTML, and gives null when nothing
// is recognised.
const char* sniff(std::span<const std::uint8_t> b) {
  struct Signature {
    std::size_t at;
    std::string_view bytes;
    const char* type;
  };
  // Signatures with NUL bytes carry an explicit length, as a view made from a plain literal would
  // stop at the first NUL. The split literals, such as the one ending in "asm", keep the hex
  // escape from swallowing the letter "a" as another digit. Offsets above zero skip a leading
  // field, such as the RIFF header and size before "WEBP".
  static const Signature kSignatures[] = {
      {0, std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {0, std::string_view("\xff\xd8\xff", 3), "image/jpeg"},
      {0, "GIF87a", "image/gif"},
      {0, "GIF89a", "image/gif"},
      {8, "WEBP", "image/webp"},
      {0, std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {0, "BM", "image/bmp"},
      {0, "wOFF", "application/font-woff"},
      {0, "wOF2", "application/font-woff"},
      {0, std::string_view("\x00\x01\x00\x00\x00", 5), "application/font-sfnt"},
      {0, "OTTO", "application/font-sfnt"},
      {0, std::string_view("\x00" "asm", 4), "application/wasm"},
      {0, "%PDF-", "application/pdf"},
      {0, std::string_view("PK\x03\x04", 4), "application/zip"},
      {0, std::string_view("\x1f\x8b", 2), "application/gzip"},
      {4, "ftyp", "video/mp4"},
      {0, std::string_view("\x1a\x45\xdf\xa3", 4), "video/webm"},
      {0, "OggS", "audio/ogg"},
      {0, "ID3", "audio/mpeg"},
      {8, "WAVE", "audio/wav"},
      {0, std::string_view("\x7f" "ELF", 4), "application/x-executable"},
      {0, "<?xml", "text/xml"},
      {0, "#!", "text/x-shellscript"},
  };
  for (const auto& s : kSignatures) {
    if (starts(b, s.at, s.bytes)) return s.type;
  }
  if (looks_like_html(b)) return "text/html";
  return nullptr;
}

// Takes what follows the last dot and compares it with case kept. A path with no dot, such as the
// page route "settings", counts as HTML, and so does an extension missing from the table.
std::string by_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string ext(path.substr(dot + 1));
  struct Row {
    const char* ext;
    const char* type;
  };
  static const Row kTable[] = {
      {"css", "text/css"},         {"less", "text/css"},
      {"sass", "text/css"},        {"styl", "text/css"},
      {"csv", "text/csv"},         {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},        {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},    {"txt", "text/plain"},
      {"bin", "application/octet-stream"},
  };
  for (const auto& row : kTable) {
    if (ext == row.ext) return row.type;
  }
  return "text/html";
}

}  // namespace

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) {
  // An SVG file often opens with "<?xml", which the signatures would report as text/xml, so its
  // extension decides instead.
  if (!ends_with(path, ".svg")) {
    if (const char* sniffed = sniff(bytes)) return sniffed;
  }
  return by_extension(path);
}

}  // namespace velk::shell
