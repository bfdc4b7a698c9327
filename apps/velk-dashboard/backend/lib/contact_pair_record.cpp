/*
 * Keeps files that map a pair of ids to a time, stored as a CBOR array of maps. Reads and updates
 * share one mutex, and an update holds it through its read, change and rewrite, so two updates
 * within this process cannot lose each other's entries. The callback decides whether anything is
 * written.
 */
#include "velk/dashboard/contact_pair_record.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "velk/cbor/codec.h"
#include "velk/dashboard/identity_views.h"
#include "velk/keyslots/atomic_write.h"

namespace velk::dashboard {

namespace {

// One mutex serves every record file and is built on first use. It is not recursive, so a change
// callback must not call back into the functions that take it.
std::mutex& record_turn() {
  static std::mutex turn;
  return turn;
}

ContactPairTimes read_unlocked(const std::filesystem::path& file) {
  ContactPairTimes out;
  if (file.empty()) return out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto value = cbor::decode(bytes);
  if (!value || !value->is_array()) return out;
  for (const cbor::Value& item : value->as_array()) {
    auto pair = item.is_map() ? std::optional(ContactPair{cbor_id_text(cbor_map_get(item, "luid")).value_or(""),
                                                          cbor_id_text(cbor_map_get(item, "contact")).value_or("")})
                              : std::nullopt;
    const cbor::Value* at = item.is_map() ? cbor_map_get(item, "at") : nullptr;
    // An entry lacking either id or an integer time is skipped while the rest still load. If a
    // pair occurs twice, the later entry wins.
    if (!pair || pair->first.empty() || pair->second.empty() || at == nullptr || !at->is_integer()) continue;
    out[*pair] = static_cast<std::int64_t>(at->as_integer());
  }
  return out;
}

}  // namespace

ContactPairTimes read_pair_record(const std::filesystem::path& file) {
  std::lock_guard lock(record_turn());
  return read_unlocked(file);
}

void update_pair_record(const std::filesystem::path& file, const std::function<bool(ContactPairTimes&)>& change) {
  if (file.empty()) return;
  std::lock_guard lock(record_turn());
  auto record = read_unlocked(file);
  // False means the record is unchanged, and the file is left untouched.
  if (!change(record)) return;
  cbor::Array items;
  for (const auto& [p, time] : record) {
    items.push_back(cbor::Value::map({{cbor::Value::text("luid"), cbor::Value::text(p.first)},
                                      {cbor::Value::text("contact"), cbor::Value::text(p.second)},
                                      {cbor::Value::text("at"), cbor::Value::integer(time)}}));
  }
  auto bytes = cbor::encode(cbor::Value::array(std::move(items)));
  if (!bytes) return;
  (void)keyslots::atomic_write(file, std::as_bytes(std::span(bytes.value())));
}

void forget_pairs_of(const std::filesystem::path& file, const std::string& luid) {
  update_pair_record(file, [&](ContactPairTimes& record) {
    // erase_if returns how many pairs went, so zero matches cause no write.
    return std::erase_if(record, [&](const auto& item) { return item.first.first == luid; }) > 0;
  });
}

}  // namespace velk::dashboard
