#include "velk/core/identity/signer_proof.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "cbor_walk.h"
#include "velk/core/cbor.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity/signer_proof_format.h"

namespace {

namespace pf = velk_signer_proof;
using velk_walk::Cursor;
using velk_walk::Major;

constexpr size_t kMinClaim = 5;
constexpr size_t kMaxClaim = 512;

// One element of the document's signer list, as far as it names a signer.
struct listed_signer {
  std::optional<velk_id32> id;
  std::optional<velk_id32> key;
  bool operator==(const listed_signer&) const = default;
};
using signer_list = std::vector<listed_signer>;

std::optional<velk_id32> id_at(const Cursor& map, std::string_view name) {
  velk_id32 out{};
  auto v = velk_walk::get(map, name);
  if (!v || !velk_walk::bytes_exact(*v, out.data(), 32)) return std::nullopt;
  return out;
}

listed_signer read_signer(const Cursor& element) {
  if (!velk_walk::is(element, Major::Map)) return {};
  return {id_at(element, pf::kSignerId), id_at(element, pf::kPubkey)};
}

signer_list read_signers(const Cursor& array) {
  signer_list out;
  velk_walk::for_each_element(array, [&](const Cursor& e) { out.push_back(read_signer(e)); });
  return out;
}

// Each listing names its key and its id, the key's SHA-256, as the document
// store takes them: a listing under another id proves no key.
bool well_listed(const signer_list& list) {
  return std::all_of(list.begin(), list.end(), [](const listed_signer& l) {
    velk_id32 id{};
    if (l.key) velk_signer_id(l.key->data(), id.data());
    return l.id && l.key && id == *l.id;
  });
}

bool same_uid(const Cursor& map, std::string_view name, const uint8_t uid[32]) {
  auto id = id_at(map, name);
  return id && std::memcmp(id->data(), uid, 32) == 0;
}

// The signer list as a genesis gives it; nullopt when the genesis is not
// the uid's.
std::optional<signer_list> genesis_signers(std::span<const uint8_t> genesis, const uint8_t uid[32]) {
  uint8_t digest[32];
  velk_sha256(genesis.data(), genesis.size(), digest);
  if (genesis.size() > pf::kMaxGenesisSize || std::memcmp(digest, uid, 32) != 0) return std::nullopt;
  auto root = velk_walk::root(genesis.data(), genesis.size());
  auto signers = root ? velk_walk::get(*root, pf::kSigners) : std::nullopt;
  return signers ? read_signers(*signers) : signer_list{};
}

// Whether the item here reads the same to the store's decoder as to this
// walker: every string definite (the store joins chunks, the walker refuses
// them) and no map naming a text key twice (either might take either one).
bool read_alike(const Cursor& item) {
  auto h = item.head();
  if (!h.ok()) return false;
  if (h->major == Major::Bytes || h->major == Major::Text) return !h->indefinite;
  if (h->major != Major::Array && h->major != Major::Map && h->major != Major::Tag) return true;
  auto inner = item.enter();
  if (!inner.ok()) return false;
  const bool map = h->major == Major::Map;
  std::set<std::string_view> keys;
  Cursor it = *inner;
  for (bool at_key = map; !it.at_end(); at_key = map && !at_key) {
    if (!read_alike(it)) return false;
    auto key = at_key ? velk_walk::text(it) : std::nullopt;
    if (key && !keys.insert(*key).second) return false;
    if (!it.skip().ok()) return false;
  }
  return true;
}

// A genesis of the uid whose signers the store reads as listed here: each
// listing well formed, the whole read alike.
bool genesis_read_alike(std::span<const uint8_t> genesis, const signer_list& signers) {
  auto root = velk_walk::root(genesis.data(), genesis.size());
  return root && well_listed(signers) && read_alike(*root);
}

// The claim must be the identity's edit of this time.
bool claim_fits(std::span<const uint8_t> claim, const uint8_t uid[32], __int128 time) {
  auto root = velk_walk::root(claim.data(), claim.size());
  if (!root) return false;
  auto intent = velk_walk::get(*root, pf::kIntent);
  auto intent_text = intent ? velk_walk::text(*intent) : std::nullopt;
  auto claimed = velk_walk::get(*root, pf::kTime);
  auto claimed_time = claimed ? velk_walk::integer(*claimed) : std::nullopt;
  return intent_text && *intent_text == pf::kEditIntent && same_uid(*root, pf::kRoot, uid) && claimed_time &&
         *claimed_time == time;
}

// The first current signer whose signature of the entry is valid over its
// hash with its claim; none when no signature is.
std::optional<velk_id32> signed_by_a_signer(const Cursor& signatures, const signer_list& signers,
                                            const uint8_t uid[32], const uint8_t hash[32], __int128 time) {
  std::optional<velk_id32> found;
  velk_walk::for_each_element(signatures, [&](const Cursor& s) {
    if (found || !same_uid(s, "uid", uid)) return;
    auto signer_id = id_at(s, pf::kSignerId);
    auto sign = velk_walk::get(s, pf::kSign);
    auto claim = velk_walk::get(s, pf::kClaim);
    auto claim_bytes = claim ? velk_walk::bytes(*claim) : std::nullopt;
    uint8_t signature[64];
    if (!signer_id || !sign || !velk_walk::bytes_exact(*sign, signature, 64) || !claim_bytes ||
        claim_bytes->size() < kMinClaim || claim_bytes->size() > kMaxClaim || !claim_fits(*claim_bytes, uid, time)) {
      return;
    }
    for (const listed_signer& l : signers) {
      if (!l.key) continue;
      velk_signer_key key;
      std::memcpy(key.public_key, l.key->data(), 32);
      velk_signer_id(key.public_key, key.signer_id);
      if (std::memcmp(key.signer_id, signer_id->data(), 32) != 0) continue;
      if (velk_verify_document(key, hash, 32, claim_bytes->data(), claim_bytes->size(), signature) == kVelkSignOk) {
        found = signer_id;
        return;
      }
    }
  });
  return found;
}

// The signers an entry's edit touches, whatever the list held before it:
// those it lists or takes out, or every signer when it sets or clears the
// whole list, each to a state the entry alone fixes. A signer it does not
// touch stays as it was. Of those, `changed` are the ones it listed or took
// out as the history stood: the others it left as they were.
struct list_edit {
  bool all = false;
  std::set<velk_id32> touched;
  std::set<velk_id32> changed;
};

bool is_signers_path(std::string_view path) { return path == pf::kSigners; }
bool below_signers(std::string_view path) {
  return path.size() > 7 && path.starts_with(pf::kSigners) && (path[7] == '.' || path[7] == '[');
}

// The operand of `op` for the path "signers", when there is one; false when
// the operator reaches into the list in a way this reader does not follow.
bool operand_for_signers(const Cursor& update, std::string_view op, std::optional<Cursor>* out) {
  auto paths = velk_walk::get(update, op);
  if (!paths) return true;
  bool understood = velk_walk::is(*paths, Major::Map);
  velk_walk::for_each_entry(*paths, [&](std::string_view path, const Cursor& operand) {
    if (below_signers(path)) understood = false;
    if (is_signers_path(path) && !*out) *out = operand;
  });
  return understood;
}

// $pull with a field-match operand of signer ids and keys, each named once.
bool pull(const Cursor& operand, signer_list& list, list_edit& edit) {
  if (!velk_walk::is(operand, Major::Map)) return false;
  bool understood = true;
  std::optional<velk_id32> id, key;
  velk_walk::for_each_entry(operand, [&](std::string_view name, const Cursor& v) {
    velk_id32 value{};
    if (!velk_walk::bytes_exact(v, value.data(), 32)) {
      understood = false;
    } else if (name == pf::kSignerId && !id) {
      id = value;
    } else if (name == pf::kPubkey && !key) {
      key = value;
    } else {
      understood = false;
    }
  });
  if (!understood) return false;
  std::erase_if(list, [&](const listed_signer& l) { return (!id || l.id == id) && (!key || l.key == key); });
  velk_id32 key_id{};
  if (key) velk_signer_id(key->data(), key_id.data());
  if (!id && !key) {
    edit.all = true;
  } else if (!key || !id || key_id == *id) {
    edit.touched.insert(id ? *id : key_id);
  }
  return true;
}

// Applies the update's changes of the signer list in the order the store
// applies operators; false when it changes the list in another way.
bool apply_to_signers(const Cursor& update, signer_list& list, list_edit& edit) {
  if (!velk_walk::is(update, Major::Map)) return false;
  std::optional<Cursor> set, unset, pulled, pulled_all, pushed, added, incremented;
  if (!operand_for_signers(update, "$set", &set) || !operand_for_signers(update, "$unset", &unset) ||
      !operand_for_signers(update, "$pull", &pulled) || !operand_for_signers(update, "$pullAll", &pulled_all) ||
      !operand_for_signers(update, "$push", &pushed) || !operand_for_signers(update, "$addToSet", &added) ||
      !operand_for_signers(update, "$inc", &incremented) || pulled_all || incremented) {
    return false;
  }
  edit.all = set || unset;
  if (set) list = velk_walk::is(*set, Major::Array) ? read_signers(*set) : signer_list{};
  if (unset) list.clear();
  if (pulled && !pull(*pulled, list, edit)) return false;
  signer_list written;
  if (pushed) {
    written.push_back(read_signer(*pushed));
    list.push_back(written.back());
  }
  if (added) {
    std::optional<Cursor> each = velk_walk::is(*added, Major::Map) ? velk_walk::get(*added, "$each") : std::nullopt;
    signer_list items = each ? read_signers(*each) : signer_list{read_signer(*added)};
    for (const listed_signer& item : items) {
      written.push_back(item);
      if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
    }
  }
  for (const listed_signer& l : written) {
    if (l.id) edit.touched.insert(*l.id);
  }
  return true;
}

// An entry's envelope and time, when the entry is one a proof carries: the
// identity's own ("root" and "uid" are the uid), of a time, within the
// entry bound.
struct identity_entry {
  Cursor envelope;
  __int128 time;
};

std::optional<identity_entry> read_identity_entry(std::span<const uint8_t> entry, const uint8_t uid[32]) {
  if (entry.size() > pf::kMaxEntrySize) return std::nullopt;
  auto envelope = velk_walk::root(entry.data(), entry.size());
  if (!envelope || !velk_walk::is(*envelope, Major::Map)) return std::nullopt;
  auto time_value = velk_walk::get(*envelope, pf::kTime);
  auto time = time_value ? velk_walk::integer(*time_value) : std::nullopt;
  if (!same_uid(*envelope, pf::kRoot, uid) || !same_uid(*envelope, pf::kWriter, uid) || !time || *time <= 0 ||
      *time > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return identity_entry{*envelope, *time};
}

std::set<velk_id32> ids_of(const signer_list& list) {
  std::set<velk_id32> out;
  for (const listed_signer& l : list) {
    if (l.id) out.insert(*l.id);
  }
  return out;
}

// What one counted entry did: the signer whose signature counted, and the
// signers its edit decided.
struct counted_entry {
  velk_id32 signer;
  list_edit edit;
};

// One entry of the proof, applied to the signer list; none when it does not
// count.
std::optional<counted_entry> apply_entry(const Cursor& element, const uint8_t uid[32], signer_list& signers) {
  auto entry_value = velk_walk::is(element, Major::Map) ? velk_walk::get(element, pf::kEntry) : std::nullopt;
  auto entry_bytes = entry_value ? velk_walk::bytes(*entry_value) : std::nullopt;
  auto signatures = velk_walk::get(element, pf::kSigned);
  if (!entry_bytes || !signatures) return std::nullopt;
  auto read = read_identity_entry(*entry_bytes, uid);
  if (!read) return std::nullopt;
  uint8_t hash[32];
  velk_sha256(entry_bytes->data(), entry_bytes->size(), hash);
  std::optional<velk_id32> signer = signed_by_a_signer(*signatures, signers, uid, hash, read->time);
  if (!signer) return std::nullopt;
  counted_entry counted{*signer, {}};
  auto update = velk_walk::get(read->envelope, pf::kUpdate);
  const std::set<velk_id32> before = ids_of(signers);
  if (update && !(apply_to_signers(*update, signers, counted.edit) && well_listed(signers))) return std::nullopt;
  const std::set<velk_id32> after = ids_of(signers);
  std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                std::inserter(counted.edit.changed, counted.edit.changed.end()));
  return counted;
}

// Applies every entry to `signers` (the genesis's), at most `max_entries`;
// the entries as they counted, none when one does not count.
std::optional<std::vector<counted_entry>> replay(const Cursor& entries, const uint8_t uid[32], signer_list& signers,
                                                 size_t max_entries) {
  std::vector<counted_entry> out;
  bool counted = velk_walk::is(entries, Major::Array);
  velk_walk::for_each_element(entries, [&](const Cursor& e) {
    if (!counted || out.size() >= max_entries) {
      counted = false;
      return;
    }
    auto entry = apply_entry(e, uid, signers);
    counted = entry.has_value();
    if (counted) out.push_back(std::move(*entry));
  });
  if (!counted) return std::nullopt;
  return out;
}

// The entries a proof needs so that replaying them alone leaves every signer
// listed or not as all of them do, each counting as it did: for each signer
// the last entry that changed it, when that differs from the genesis or an
// entry needed touches it; and for each needed entry, the last entry before
// it that changed its signer. An entry fixes what it touches whatever the
// list held before; one that touches a signer without changing it (lists one
// listed already, takes out one not listed) fixes it as it already stood,
// so the subset ends where the whole history does without it, and no entry
// grows a proof by touching what it leaves as it was.
std::vector<size_t> needed_entries(const std::vector<counted_entry>& entries, const std::set<velk_id32>& genesis,
                                   const std::set<velk_id32>& end) {
  std::set<velk_id32> everyone(genesis.begin(), genesis.end());
  everyone.insert(end.begin(), end.end());
  for (const counted_entry& e : entries) {
    everyone.insert(e.edit.touched.begin(), e.edit.touched.end());
    everyone.insert(e.edit.changed.begin(), e.edit.changed.end());
  }
  auto last_deciding = [&](const velk_id32& signer, size_t before) -> std::optional<size_t> {
    for (size_t i = before; i-- > 0;) {
      if (entries[i].edit.changed.contains(signer)) return i;
    }
    return std::nullopt;
  };
  std::vector<bool> needed(entries.size(), false);
  std::vector<size_t> pending;
  auto need = [&](std::optional<size_t> i) {
    if (i && !needed[*i]) {
      needed[*i] = true;
      pending.push_back(*i);
    }
  };
  for (const velk_id32& signer : everyone) {
    if (genesis.contains(signer) != end.contains(signer)) need(last_deciding(signer, entries.size()));
  }
  while (!pending.empty()) {
    const size_t i = pending.back();
    pending.pop_back();
    const list_edit& edit = entries[i].edit;
    for (const velk_id32& signer : edit.all ? everyone : edit.touched) need(last_deciding(signer, entries.size()));
    need(last_deciding(entries[i].signer, i));
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (needed[i]) out.push_back(i);
  }
  return out;
}

}  // namespace

velk_proof_check velk_prove_signer(const uint8_t uid[32], const uint8_t key[32], std::span<const uint8_t> proof) {
  velk_proof_check check;
  if (proof.empty()) return check;
  check.verdict = velk_proof_verdict::bad_entry;
  auto root = proof.size() <= pf::kMaxProofSize ? velk_walk::root(proof.data(), proof.size()) : std::nullopt;
  if (!root || !velk_walk::is(*root, Major::Map)) return check;
  auto genesis_value = velk_walk::get(*root, pf::kGenesis);
  auto genesis = genesis_value ? velk_walk::bytes(*genesis_value) : std::nullopt;
  if (!genesis) {
    check.verdict = velk_proof_verdict::no_genesis;
    return check;
  }
  std::optional<signer_list> signers = genesis_signers(*genesis, uid);
  if (!signers) {
    check.verdict = velk_proof_verdict::genesis_not_uid;
    return check;
  }
  if (!genesis_read_alike(*genesis, *signers)) return check;
  const std::optional<velk_id32> first = signers->empty() ? std::nullopt : signers->front().key;
  if (auto entries = velk_walk::get(*root, pf::kEntries)) {
    if (!replay(*entries, uid, *signers, pf::kMaxEntries)) return check;
  }
  auto listed_at_end = [&](const uint8_t* k) {
    return std::any_of(signers->begin(), signers->end(),
                       [&](const listed_signer& l) { return l.key && std::memcmp(l.key->data(), k, 32) == 0; });
  };
  // The genesis's signer counts only while the entries leave it a signer: an
  // entry may have taken it out (a stolen first device, say).
  if (first && listed_at_end(first->data())) check.genesis_signer = first;
  check.verdict = listed_at_end(key) ? velk_proof_verdict::proven : velk_proof_verdict::not_a_signer;
  return check;
}

velk_proof_verdict velk_identity_keep_proof(velk_identity* id, std::span<const uint8_t> proof, bool* changed) {
  *changed = false;
  const velk_signer* own = nullptr;
  for (int i = 0; i < id->signer_count && own == nullptr; ++i) {
    if (id->signers[i].has_private_key) own = &id->signers[i];
  }
  if (own == nullptr) return velk_proof_verdict::not_a_signer;
  velk_proof_check check = velk_prove_signer(id->uid, own->public_key, proof);
  if (check.verdict != velk_proof_verdict::proven) return check.verdict;
  auto root = velk_walk::root(proof.data(), proof.size());
  auto genesis = velk_walk::bytes(*velk_walk::get(*root, pf::kGenesis));
  auto entries_value = velk_walk::get(*root, pf::kEntries);
  auto entries = entries_value ? velk_walk::raw_item(*entries_value) : std::nullopt;
  std::vector<uint8_t> kept_genesis(genesis->begin(), genesis->end());
  std::vector<uint8_t> kept_entries;
  if (entries) kept_entries.assign(entries->begin(), entries->end());
  // Measured as the certificate carries it: a proof given in a shorter
  // encoding than that must not pass the bound on the way out.
  std::vector<uint8_t> carried(pf::kMaxProofSize);
  if (velk_signer_proof_encode(kept_genesis, kept_entries, carried.data(), carried.size()) == 0) {
    return velk_proof_verdict::too_large;
  }
  *changed = kept_genesis != id->genesis || kept_entries != id->signer_entries;
  id->genesis = std::move(kept_genesis);
  id->signer_entries = std::move(kept_entries);
  return check.verdict;
}

bool velk_identity_drop_proof(velk_identity* id) {
  const bool changed = !id->genesis.empty() || !id->signer_entries.empty();
  id->genesis.clear();
  id->signer_entries.clear();
  return changed;
}

bool velk_signer_entry_readable(const uint8_t uid[32], std::span<const uint8_t> entry) {
  auto read = read_identity_entry(entry, uid);
  if (!read || !read_alike(read->envelope)) return false;
  auto update = velk_walk::get(read->envelope, pf::kUpdate);
  signer_list written;
  list_edit edit;
  return !update || (apply_to_signers(*update, written, edit) && well_listed(written));
}

bool velk_signer_genesis_readable(const uint8_t uid[32], std::span<const uint8_t> genesis) {
  std::optional<signer_list> signers = genesis_signers(genesis, uid);
  return signers && genesis_read_alike(genesis, *signers);
}

std::optional<velk_signer_proof_plan> velk_signer_proof_needed(const uint8_t uid[32], std::span<const uint8_t> proof) {
  auto root = velk_walk::root(proof.data(), proof.size());
  auto genesis_value = root && velk_walk::is(*root, Major::Map) ? velk_walk::get(*root, pf::kGenesis) : std::nullopt;
  auto genesis = genesis_value ? velk_walk::bytes(*genesis_value) : std::nullopt;
  std::optional<signer_list> signers = genesis ? genesis_signers(*genesis, uid) : std::nullopt;
  if (!signers || !genesis_read_alike(*genesis, *signers)) return std::nullopt;
  const std::set<velk_id32> at_genesis = ids_of(*signers);
  velk_signer_proof_plan plan;
  auto entries = velk_walk::get(*root, pf::kEntries);
  if (entries) {
    auto counted = replay(*entries, uid, *signers, std::numeric_limits<size_t>::max());
    if (!counted) return std::nullopt;
    plan.entries = needed_entries(*counted, at_genesis, ids_of(*signers));
    for (const size_t i : plan.entries) plan.signed_by.push_back((*counted)[i].signer);
  }
  plan.signers = ids_of(*signers);
  return plan;
}

size_t velk_signer_proof_encode(std::span<const uint8_t> genesis, std::span<const uint8_t> entries, uint8_t* out,
                                size_t size) {
  static constexpr uint8_t kNoEntries[1] = {0x80};
  if (entries.empty()) entries = kNoEntries;
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, out, size);
  velk_cbor_append_bytes(&w, pf::kGenesis, genesis.data(), genesis.size());
  velk_cbor_append_raw(&w, pf::kEntries, entries.data(), entries.size());
  return velk_cbor_writer_finish(&w);
}

const char* velk_proof_refusal(velk_proof_verdict verdict) {
  switch (verdict) {
    case velk_proof_verdict::proven:
      return "proven";
    case velk_proof_verdict::no_genesis:
      return "no genesis of the identity";
    case velk_proof_verdict::genesis_not_uid:
      return "genesis of another identity";
    case velk_proof_verdict::bad_entry:
      return "an identity entry that does not count";
    case velk_proof_verdict::not_a_signer:
      return "key not a signer of the identity";
    case velk_proof_verdict::too_large:
      return "proof larger than a certificate carries";
  }
  return "unknown";
}
