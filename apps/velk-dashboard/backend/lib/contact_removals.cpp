#include "velk/dashboard/contact_removals.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "velk/cbor/codec.h"
#include "velk/dashboard/identity_views.h"
#include "velk/keyslots/atomic_write.h"

namespace velk::dashboard {

namespace {

std::optional<ContactPair> pair_of(const cbor::Value& doc) {
  if (!doc.is_map()) return std::nullopt;
  auto luid = cbor_id_text(cbor_map_get(doc, "uid"));
  auto contact = cbor_id_text(cbor_map_get(doc, "contactUid"));
  if (!luid || !contact) return std::nullopt;
  return ContactPair{*luid, *contact};
}

std::filesystem::path record_path(const std::filesystem::path& state_dir) {
  return state_dir / "contact-removals.cbor";
}

// Reads and rewrites of the record take turns within the process.
std::mutex& record_turn() {
  static std::mutex turn;
  return turn;
}

// [{luid, contact, at}]; anything unreadable reads as nothing carried out,
// which at worst takes a contact out of the core once more.
std::map<ContactPair, std::int64_t> read_record(const std::filesystem::path& state_dir) {
  std::map<ContactPair, std::int64_t> out;
  if (state_dir.empty()) return out;
  std::ifstream in(record_path(state_dir), std::ios::binary);
  if (!in) return out;
  const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto value = cbor::decode(bytes);
  if (!value || !value->is_array()) return out;
  for (const cbor::Value& item : value->as_array()) {
    auto pair = item.is_map() ? std::optional(ContactPair{cbor_id_text(cbor_map_get(item, "luid")).value_or(""),
                                                          cbor_id_text(cbor_map_get(item, "contact")).value_or("")})
                              : std::nullopt;
    const cbor::Value* at = item.is_map() ? cbor_map_get(item, "at") : nullptr;
    if (!pair || pair->first.empty() || pair->second.empty() || at == nullptr || !at->is_integer()) continue;
    out[*pair] = static_cast<std::int64_t>(at->as_integer());
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> removed_at(const cbor::Value& doc) {
  const cbor::Value* at = cbor_map_get(doc, "removed");
  if (at == nullptr || !at->is_integer()) return std::nullopt;
  return static_cast<std::int64_t>(at->as_integer());
}

std::map<ContactPair, std::int64_t> removed_contacts(const document::DocumentStore& store,
                                                     const RenderedDb& rendered) {
  std::vector<std::pair<Bytes, std::string>> rows;
  {
    auto guard = rendered->lock();
    rows = row_json(guard.db(), "contact");
  }
  std::vector<std::tuple<Bytes, ContactPair, std::optional<std::int64_t>>> docs;
  std::map<ContactPair, std::int64_t> removed;
  for (const auto& [hash, content] : rows) {
    auto doc = json_text_to_cbor(content);
    auto pair = doc ? pair_of(*doc) : std::nullopt;
    if (!pair) continue;
    const auto at = removed_at(*doc);
    if (at) {
      auto [it, added] = removed.emplace(*pair, *at);
      if (!added && it->second < *at) it->second = *at;
    }
    docs.emplace_back(hash, *pair, at);
  }
  for (const auto& [hash, pair, at] : docs) {
    if (at) continue;
    auto it = removed.find(pair);
    if (it != removed.end() && made_after_removal(store, hash, it->second)) removed.erase(it);
  }
  return removed;
}

bool made_after_removal(const document::DocumentStore& store, const Bytes& hash, std::int64_t removed_at) {
  auto root = document::Hash::from_bytes(hash);
  if (!root || !store.persistence) return true;
  auto genesis = store.persistence->get_log_entry(*root);
  // Without its first entry the document's age is unknown: it stands.
  if (!genesis || !genesis.value()) return true;
  return genesis.value()->time >= removed_at;
}

std::map<ContactPair, std::int64_t> removals_carried_out(const std::filesystem::path& state_dir) {
  std::lock_guard lock(record_turn());
  return read_record(state_dir);
}

void note_removal_carried_out(const std::filesystem::path& state_dir, const ContactPair& pair, std::int64_t at) {
  if (state_dir.empty()) return;
  std::lock_guard lock(record_turn());
  auto record = read_record(state_dir);
  auto [it, added] = record.emplace(pair, at);
  if (!added) {
    if (it->second >= at) return;
    it->second = at;
  }
  cbor::Array items;
  for (const auto& [p, time] : record) {
    items.push_back(cbor::Value::map({{cbor::Value::text("luid"), cbor::Value::text(p.first)},
                                      {cbor::Value::text("contact"), cbor::Value::text(p.second)},
                                      {cbor::Value::text("at"), cbor::Value::integer(time)}}));
  }
  auto bytes = cbor::encode(cbor::Value::array(std::move(items)));
  if (!bytes) return;
  // A failed write leaves the removal to be carried out again, which finds
  // the contact gone and notes it then.
  (void)keyslots::atomic_write(record_path(state_dir), std::as_bytes(std::span(bytes.value())));
}

}  // namespace velk::dashboard
