/*
 * Works out from the rendered contact documents which contacts count as removed, and records which
 * removals this device's core has carried out. Both sides are keyed by the same pair and hold a
 * time, so a caller can compare them: a removal newer than the recorded one is still to be done.
 */
#include "velk/dashboard/contact_removals.h"

#include <optional>

#include "velk/dashboard/identity_views.h"

namespace velk::dashboard {

namespace {

std::optional<ContactPair> pair_of(const cbor::Value& doc) {
  if (!doc.is_map()) return std::nullopt;
  auto luid = cbor_id_text(cbor_map_get(doc, "uid"));
  auto contact = cbor_id_text(cbor_map_get(doc, "contactUid"));
  if (!luid || !contact) return std::nullopt;
  return ContactPair{*luid, *contact};
}

std::filesystem::path removals_record_path(const std::filesystem::path& state_dir) {
  return state_dir.empty() ? std::filesystem::path() : state_dir / "contact-removals.cbor";
}

}  // namespace

std::optional<std::int64_t> removed_at(const cbor::Value& doc) {
  const cbor::Value* at = cbor_map_get(doc, "removed");
  if (at == nullptr || !at->is_integer()) return std::nullopt;
  return static_cast<std::int64_t>(at->as_integer());
}

// Two passes, because rows may come in any order and the latest removal time must be settled
// before unmarked documents are held against it. With removals at 100 and 300, an unmarked
// document made at 200 leaves the removal at 300 standing, while one made at 300 or later cancels
// it.
std::map<ContactPair, std::int64_t> removed_contacts(const document::DocumentStore& store,
                                                     const RenderedDb& rendered) {
  std::vector<std::pair<Bytes, std::string>> rows;
  {
    // The lock covers only the copying of the rows; parsing and the store lookups run after it is
    // released.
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
  // Answering true makes removed_contacts drop the removal, so a document whose age cannot be
  // looked up keeps its contact.
  if (!root || !store.persistence) return true;
  auto genesis = store.persistence->get_log_entry(*root);
  // Without its first entry the document's age is unknown: it stands.
  if (!genesis || !genesis.value()) return true;
  return genesis.value()->time >= removed_at;
}

std::map<ContactPair, std::int64_t> removals_carried_out(const std::filesystem::path& state_dir) {
  return read_pair_record(removals_record_path(state_dir));
}

// A failed write leaves the removal to be carried out again, which finds the
// contact gone and notes it then.
void note_removal_carried_out(const std::filesystem::path& state_dir, const ContactPair& pair, std::int64_t at) {
  update_pair_record(removals_record_path(state_dir), [&](ContactPairTimes& record) {
    auto [it, added] = record.emplace(pair, at);
    if (added) return true;
    // The recorded time only moves forward: with 300 on record, noting 200 changes nothing and
    // skips the write.
    if (it->second >= at) return false;
    it->second = at;
    return true;
  });
}

void forget_removals_of(const std::filesystem::path& state_dir, const std::string& luid) {
  forget_pairs_of(removals_record_path(state_dir), luid);
}

}  // namespace velk::dashboard
