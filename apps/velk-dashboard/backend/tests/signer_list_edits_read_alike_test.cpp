// The store and the core read an identity's signer list alike: the core
// proves a signer to other cores with the entries the store counted, so an
// edit of the list the store counts and the core reads otherwise (or not at
// all) either makes every proof of the identity fail or proves a key the
// document no longer lists. Each edit below is written by the phone, signed
// as a core signs, after the phone added the tablet; the store may refuse
// it, but whatever it lists afterwards the core's proof proves, and no
// other key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_signed_edits.h"
#include "identity_log_fixture.h"
#include "velk/cbor/codec.h"
#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/signer_proof_push.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value op(const char* name, const char* path, cbor::Value operand) {
  return cbor::Value::map(
      {{cbor::Value::text(name), cbor::Value::map({{cbor::Value::text(path), std::move(operand)}})}});
}

TEST(SignerListEdits, WhatTheStoreListsTheCoresProofProves) {
  const Keys phone(1), tablet(2), extra(3);
  Bytes long_key = extra.pub();
  long_key.resize(64, 7);
  const document::Hash long_hash = document::sha256_digest(long_key);
  const Bytes long_id(long_hash.bytes().begin(), long_hash.bytes().end());
  const cbor::Value text_id_listing = cbor::Value::map(
      {{cbor::Value::text("signerId"), cbor::Value::text(document::hex_encode(extra.id()))},
       {cbor::Value::text("pubkey"), cbor::Value::bytes(extra.pub())}});
  const cbor::Value by_text_id =
      cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::text(document::hex_encode(tablet.id()))}});
  const cbor::Value by_id = cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(tablet.id())}});
  struct Row {
    const char* name;
    cbor::Value update;
  };
  const std::vector<Row> rows{
      {"a well-formed addition", op("$push", "signers", extra.listing())},
      {"a well-formed removal", op("$pull", "signers", by_id)},
      {"an id written as hex text", op("$push", "signers", text_id_listing)},
      {"a key of 64 bytes under its hash", op("$push", "signers", listing(long_id, long_key))},
      {"a removal by an id written as hex text", op("$pull", "signers", by_text_id)},
      {"$pullAll of a listing", op("$pullAll", "signers", cbor::Value::array({tablet.listing()}))},
      {"a listing set in place", op("$set", "signers.1", extra.listing())},
      {"a listing set in place, the path written with ':'", op("$set", "signers:1", extra.listing())},
      {"an addition written with '@'", op("@push", "signers", extra.listing())},
      {"a removal written with '@'", op("@pull", "signers", by_id)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_the_proof_proves_what_is_listed(row.update, phone, tablet, extra);
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
