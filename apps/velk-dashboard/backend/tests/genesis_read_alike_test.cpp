// The store and the core's proof read an identity's genesis alike: the
// store takes only a genesis the proof reads, so whatever it lists from the
// genesis the proof proves. A genesis as the core makes it is taken; one
// with a chunked string, a key named twice or past the proof's genesis
// bound is refused by both.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core_signed_edits.h"
#include "identity_log_fixture.h"
#include "velk/cbor/codec.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/core/identity/signer_proof_format.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/signer_proof_push.h"

namespace velk::dashboard::testing {
namespace genesis_alike {

// The genesis the core makes for Ann, listing `first`.
Bytes core_genesis(const Keys& first, const std::string& name = "Ann") {
  return velk_genesis_document(name.c_str(), 1000, first.key.public_key, first.key.signer_id);
}

// `doc` with the first `from` written as `to`.
Bytes replaced(Bytes doc, const Bytes& from, const Bytes& to) {
  auto at = std::search(doc.begin(), doc.end(), from.begin(), from.end());
  EXPECT_NE(at, doc.end());
  if (at == doc.end()) return doc;
  at = doc.erase(at, at + static_cast<std::ptrdiff_t>(from.size()));
  doc.insert(at, to.begin(), to.end());
  return doc;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes encoded(const cbor::Value& v) { return cbor::encode(v).value(); }

// The proof of a genesis alone, as certificates carry it.
Bytes proof_of(const Bytes& genesis) {
  Bytes out(velk_signer_proof::kMaxProofSize * 2);
  out.resize(velk_signer_proof_encode(genesis, {}, out.data(), out.size()));
  return out;
}

TEST(GenesisReadAlike, TheStoreTakesAGenesisOnlyWhenTheProofReadsIt) {
  const Keys phone(1), thief(2);
  const Bytes signers_name = encoded(cbor::Value::text("signers"));
  const Bytes pubkey_name = encoded(cbor::Value::text("pubkey"));
  const Bytes key = phone.pub();
  const Bytes phone_key = encoded(cbor::Value::bytes(key));
  struct Row {
    const char* name;
    Bytes genesis;
    bool taken;
  };
  const std::vector<Row> rows{
      {"as the core makes it", core_genesis(phone), true},
      {"as the core makes it, with the longest name it takes", core_genesis(phone, std::string(255, 'a')), true},
      {"the name of the signer list in a chunked text",
       replaced(core_genesis(phone), signers_name, {0x7f, 0x63, 's', 'i', 'g', 0x64, 'n', 'e', 'r', 's', 0xff}),
       false},
      {"the first signer's key in chunked bytes",
       replaced(core_genesis(phone), phone_key,
                cat(cat(Bytes{0x5f, 0x50}, Bytes(key.begin(), key.begin() + 16)),
                    cat(cat(Bytes{0x50}, Bytes(key.begin() + 16, key.end())), Bytes{0xff}))),
       false},
      // The signer list last, so that the second one follows the first.
      {"the signer list named twice, the thief's second",
       cat(replaced(core_genesis(phone), {0xa6}, {0xa7}),
           cat(signers_name, encoded(cbor::Value::array({thief.listing()})))),
       false},
      // The listing last, its signerId last in it.
      {"the first signer's key named twice, the thief's second",
       cat(replaced(core_genesis(phone), cat(Bytes{0xa2}, pubkey_name), cat(Bytes{0xa3}, pubkey_name)),
           cat(pubkey_name, encoded(cbor::Value::bytes(thief.pub())))),
       false},
      {"past the proof's genesis bound", core_genesis(phone, std::string(velk_signer_proof::kMaxGenesisSize, 'a')),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A store of its own, holding another identity.
    const IdentityLog log(500, {phone.listing()});
    document::SyncItem item;
    item.data = row.genesis;
    item.hash = document::sha256_digest(item.data);
    const Bytes uid(item.hash.bytes().begin(), item.hash.bytes().end());

    const velk_proof_verdict read = velk_prove_signer(uid.data(), phone.key.public_key, proof_of(row.genesis)).verdict;
    EXPECT_EQ(read == velk_proof_verdict::proven, row.taken) << "the core's verdict: " << velk_proof_refusal(read);

    auto outcome = document::inject(*log.store, item, uid);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    if (!row.taken) {
      EXPECT_EQ(outcome.value().kind, document::InjectOutcome::Kind::Rejected);
      EXPECT_TRUE(outcome.value().for_good) << outcome.value().reason;
      EXPECT_FALSE(log.store->persistence->get_document(item.hash).value().has_value()) << "the store holds it";
      continue;
    }
    ASSERT_EQ(outcome.value().kind, document::InjectOutcome::Kind::Applied) << outcome.value().reason;
    const Bytes pushed = pushed_proof(log, uid);
    ASSERT_FALSE(pushed.empty()) << "no proof pushed";
    EXPECT_EQ(velk_prove_signer(uid.data(), phone.key.public_key, pushed).verdict, velk_proof_verdict::proven);
  }
}

}  // namespace genesis_alike
}  // namespace velk::dashboard::testing
