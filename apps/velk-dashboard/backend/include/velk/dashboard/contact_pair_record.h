// A small record in the state folder: (own identity, contact) pairs, each
// with a time, as [{luid, contact, at}] with hex texts. Reads and rewrites
// take turns within the process; a rewrite replaces the file whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace velk::dashboard {

// (own identity, contact), both as lower-case hex.
using ContactPair = std::pair<std::string, std::string>;
using ContactPairTimes = std::map<ContactPair, std::int64_t>;

// The record; anything unreadable, and no file, reads as empty.
ContactPairTimes read_pair_record(const std::filesystem::path& file);

// Applies `change` to the record as read and writes it back when `change`
// says it changed it. A failed write leaves the file as it was.
void update_pair_record(const std::filesystem::path& file, const std::function<bool(ContactPairTimes&)>& change);

// Drops every pair of the own identity `luid` (lower-case hex).
void forget_pairs_of(const std::filesystem::path& file, const std::string& luid);

}  // namespace velk::dashboard
