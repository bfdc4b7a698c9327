/*
 * Records which contacts were learnt for an identity, and when, in a pair record of its own under
 * the state directory. push_contacts adds a pair after the core accepts the contact, and noting a
 * link takes it out again. With an empty state directory nothing is read or written.
 */
#include "velk/dashboard/contacts_learnt.h"

#include "velk/dashboard/identity_views.h"

namespace velk::dashboard {

namespace {

std::filesystem::path learnt_record_path(const std::filesystem::path& state_dir) {
  return state_dir.empty() ? std::filesystem::path() : state_dir / "contacts-learnt.cbor";
}

}  // namespace

std::set<std::string> contacts_learnt(const std::filesystem::path& state_dir, const Bytes& luid) {
  std::set<std::string> out;
  const std::string wanted = hex_encode(luid);
  for (const auto& [pair, at] : read_pair_record(learnt_record_path(state_dir))) {
    if (pair.first == wanted) out.insert(pair.second);
  }
  return out;
}

void note_contact_learnt(const std::filesystem::path& state_dir, const ContactPair& pair, std::int64_t at) {
  // emplace keeps the time first noted; a repeat returns false, so nothing is rewritten.
  update_pair_record(learnt_record_path(state_dir), [&](ContactPairTimes& record) { return record.emplace(pair, at).second; });
}

void note_contact_linked(const std::filesystem::path& state_dir, const ContactPair& pair) {
  // Read first: a link comes up often, the record rarely holds it.
  if (!read_pair_record(learnt_record_path(state_dir)).contains(pair)) return;
  // The lock was released after the check above, so the pair may be gone by now; erase then
  // returns 0 and nothing is written.
  update_pair_record(learnt_record_path(state_dir), [&](ContactPairTimes& record) { return record.erase(pair) > 0; });
}

void forget_learnt_of(const std::filesystem::path& state_dir, const std::string& luid) {
  forget_pairs_of(learnt_record_path(state_dir), luid);
}

}  // namespace velk::dashboard
