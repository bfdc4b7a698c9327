// The short forms in which sync log lines print ids and peer routes: an id
// as its first 8 hex digits (with the contact's name where one is known), a
// zero-padded printable service id as its name, the protocol unchanged.
// None of them fails: what does not decode is shown short or unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sdk::sync {

// The display name of an identity the runner knows, or nothing. An empty
// function stands for "no lookup" (ids print bare).
using ContactName = std::function<std::optional<std::string>(const std::vector<std::uint8_t>& id)>;

// The byte in hexadecimal at text[pos], text[pos + 1] (either case); nothing
// when the two characters are not both hex digits or the text ends first.
std::optional<std::uint8_t> decode_hex_pair(std::string_view text, std::size_t pos);

// A hex id of more than 8 digits as its first 8 (with "(name)" when the
// lookup knows it); any other part unchanged.
std::string peer_label(std::string_view part, const ContactName& contact_name);
// peer_label of a piece of a route head that may end in '>' or '@', keeping
// that character.
std::string peer_label_piece(std::string_view piece, const ContactName& contact_name);
// A hex part whose bytes, trailing zeros dropped, are printable ASCII: that
// text; otherwise peer_label.
std::string peer_text_label(std::string_view part, const ContactName& contact_name);
// The log form of a session key "luid>ruid@rhid/rsid/protocol".
std::string split_peer_key(std::string_view key, const ContactName& contact_name);

}  // namespace velk::sdk::sync
