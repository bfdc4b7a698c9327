// Whether a key is a signer of an identity, by the proof a certificate
// carries (signer_proof_format.h): the genesis, whose SHA-256 is the uid,
// and the identity document's signed entries that made the key a signer.
//
// Each entry counts only when the identity itself wrote it ("uid" and "root"
// are the uid) and a signer that the genesis and the entries before it made
// signed it, by the signature rule with an edit claim of that root and the
// entry's time. Its update then changes the signer list ($set, $unset,
// $pull, $push, $addToSet of "signers"); an entry that changes the list any
// other way is not understood and fails the proof. Later removals the proof
// leaves out cannot be seen here: the identity document, synced, takes a
// removed signer out of the core.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "velk/core/identity/identity_db.h"

enum class velk_proof_verdict {
  proven,
  no_genesis,       // no proof, or no genesis in it
  genesis_not_uid,  // the genesis does not hash to the uid
  bad_entry,        // the genesis or an entry is malformed, or an entry not the identity's, not signed by a signer, or not understood
  not_a_signer,     // well formed, but the key is not a signer at its end
  too_large,        // proves the key, but is past the bound as a certificate carries it
};

struct velk_proof_check {
  velk_proof_verdict verdict = velk_proof_verdict::no_genesis;
  std::optional<velk_id32> genesis_signer;  // the genesis's first signer, when still a signer at the end
};

// `proof`: the encoded proof map (empty when the certificate has none).
velk_proof_check velk_prove_signer(const uint8_t uid[32], const uint8_t key[32], std::span<const uint8_t> proof);

// What the owner is told when a proof fails.
const char* velk_proof_refusal(velk_proof_verdict verdict);

// Whether a proof reads `entry` (an entry of the identity `uid`'s document,
// as hashed): the identity's own, of a time, within the entry bound, any
// change of the signer list in a form read here (a $pull field named once),
// and the whole read alike by a decoder that joins chunked strings (none
// chunked, no map with a key named twice).
// A store that takes no signer edit this refuses reads a history as a proof
// does.
bool velk_signer_entry_readable(const uint8_t uid[32], std::span<const uint8_t> entry);

// Whether a proof reads `genesis` as the identity `uid`'s first entry: it
// hashes to the uid, is within the genesis bound, lists its signers well,
// and holds no chunked string and no map with a key named twice. A store
// that takes no other genesis reads its first signers as a proof does.
bool velk_signer_genesis_readable(const uint8_t uid[32], std::span<const uint8_t> genesis);

// What a proof of the whole `proof` (read as velk_prove_signer reads it, but
// past its bounds) needs to list every signer the whole proof lists, and no
// other: the places of the entries it needs (the last entry that changed
// each signer the entries changed, and what made each such entry's signer a
// signer then; an entry that lists a signer already listed or takes out one
// not listed changes nothing), with, for each, the signer whose signature
// counted (the one signature it needs); and the ids of the signers it lists.
// A long history of devices added and removed needs few entries. None when
// the whole proof does not count.
struct velk_signer_proof_plan {
  std::vector<size_t> entries;
  std::vector<velk_id32> signed_by;
  std::set<velk_id32> signers;
};
std::optional<velk_signer_proof_plan> velk_signer_proof_needed(const uint8_t uid[32], std::span<const uint8_t> proof);

// The proof of `genesis` and `entries` (an encoded array) as certificates
// carry it, written into out[0..size): its length, 0 when it does not fit.
// The bound a reader holds a proof to is measured on this form.
size_t velk_signer_proof_encode(std::span<const uint8_t> genesis, std::span<const uint8_t> entries, uint8_t* out,
                                size_t size);

// Keeps `proof` with a local identity when it proves the identity's first
// signer holding a private key (the one that signs its certificates): the
// genesis and the entries then travel in every certificate it builds.
// `*changed` tells whether the record changed. The verdict; not_a_signer
// also when the identity holds no private key, too_large when the proof as
// certificates carry it would pass the bound (nothing is kept then).
velk_proof_verdict velk_identity_keep_proof(velk_identity* id, std::span<const uint8_t> proof, bool* changed);

// Drops the proof kept with a local identity, its genesis too (a genesis
// alone would still prove the signers it lists, one since removed among
// them): its certificates carry none until one is kept again. Whether the
// record changed.
bool velk_identity_drop_proof(velk_identity* id);
