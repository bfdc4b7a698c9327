/*
 * Turns peer keys into short labels for logs, adding a contact's name where the lookup finds one.
 * split_peer_key cuts a key at its first two slashes and cuts the head again after each '>' or
 * '@'. Head pieces go through peer_label_piece to peer_label, while the part after the first slash
 * is first tried as hex-encoded text. Parts that are not hex are kept as they are.
 */
#include "velk/sdk/sync/log_labels.h"

#include <fmt/format.h>

#include <algorithm>

namespace velk::sdk::sync {
namespace {

constexpr std::size_t kShortIdDigits = 8;

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return digit(c) >= 0; });
}

// Bytes of an even-length text, or nothing at the first pair that is no byte.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  // Written as pos + 1 < size because size - 1 would wrap around for an empty text.
  for (std::size_t pos = 0; pos + 1 < text.size(); pos += 2) {
    const auto byte = decode_hex_pair(text, pos);
    if (!byte) return std::nullopt;
    out.push_back(*byte);
  }
  return out;
}

}  // namespace

std::optional<std::uint8_t> decode_hex_pair(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size()) return std::nullopt;
  const int hi = digit(text[pos]);
  const int lo = digit(text[pos + 1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  // For "4f", hi is 4 and lo is 15, so the byte is 64 + 15 = 79.
  return static_cast<std::uint8_t>(hi << 4 | lo);
}

std::string peer_label(std::string_view part, const ContactName& contact_name) {
  if (part.size() <= kShortIdDigits || !all_hex(part)) return std::string(part);
  const std::string_view short_form = part.substr(0, kShortIdDigits);
  // An odd number of digits cannot be whole bytes, so no name is looked up, but the id is still
  // shortened.
  if (contact_name && part.size() % 2 == 0) {
    if (const auto id = decode_hex(part)) {
      if (auto name = contact_name(*id)) return fmt::format("{}({})", short_form, *name);
    }
  }
  return std::string(short_form);
}

std::string peer_label_piece(std::string_view piece, const ContactName& contact_name) {
  // The trailing mark is set aside first, because it is no hex digit and would make all_hex reject
  // the whole id.
  if (!piece.empty() && (piece.back() == '>' || piece.back() == '@')) {
    return fmt::format("{}{}", peer_label(piece.substr(0, piece.size() - 1), contact_name),
                       piece.back());
  }
  return peer_label(piece, contact_name);
}

std::string peer_text_label(std::string_view part, const ContactName& contact_name) {
  // "6e6f746573000000" decodes to "notes" followed by three zero bytes, which are dropped as
  // padding, giving "notes".
  if (!part.empty() && part.size() % 2 == 0 && all_hex(part)) {
    if (auto bytes = decode_hex(part)) {
      while (!bytes->empty() && bytes->back() == 0) bytes->pop_back();
      const bool printable = std::all_of(bytes->begin(), bytes->end(),
                                         [](std::uint8_t b) { return b >= 32 && b <= 126; });
      // all_of is true for an empty range, so an id of only zero bytes needs the separate empty
      // test to reach peer_label.
      if (!bytes->empty() && printable) return std::string(bytes->begin(), bytes->end());
    }
  }
  return peer_label(part, contact_name);
}

std::string split_peer_key(std::string_view key, const ContactName& contact_name) {
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos) return peer_label(key, contact_name);
  const std::string_view head = key.substr(0, slash);
  const std::string_view rest = key.substr(slash + 1);

  std::string head_form;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '>' || head[i] == '@') {
      // The piece includes its mark: "x>y" is handled as "x>" here and "y" after the loop.
      head_form += peer_label_piece(head.substr(start, i + 1 - start), contact_name);
      start = i + 1;
    }
  }
  if (start < head.size()) head_form += peer_label_piece(head.substr(start), contact_name);

  const std::size_t second = rest.find('/');
  if (second == std::string_view::npos) {
    return fmt::format("{}/{}", head_form, peer_text_label(rest, contact_name));
  }
  return fmt::format("{}/{}/{}", head_form, peer_text_label(rest.substr(0, second), contact_name),
                     rest.substr(second + 1));
}

}  // namespace velk::sdk::sync
