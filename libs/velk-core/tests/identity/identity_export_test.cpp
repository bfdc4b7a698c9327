/*
 * Checks an identity's CBOR export, the struct parsed back from it, and the signed certificate
 * that wraps it. The fixture makes one signer key, stores an identity built on it and keeps the
 * returned pointer, so a test can change the stored record and export again. The certificate tests
 * tie the forms together: a certificate's data must equal a fresh export byte for byte, and its
 * signature must verify against the fixture's copy of the public key. Oversized, incomplete and
 * malformed inputs check the limits and the failure results.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "store_fixture.h"
#include "velk/cbor/writer.h"
#include "velk/core/cbor.h"
#include "velk/core/identity/identity_export.h"
#include "velk/core/identity/identity_keys.h"

namespace {

class IdentityExportTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    db = std::make_unique<velk_identity_db>(env());
    velk_signer_key key;
    ASSERT_EQ(velk_signer_create(env(), &key, "phone"), 0);
    velk_identity id;
    id.uid[0] = 0xAB;
    std::strcpy(id.name, "Alice");
    std::memcpy(id.signers[0].public_key, key.public_key, 32);
    std::memcpy(id.signers[0].private_key, key.private_key, 64);
    id.signers[0].has_private_key = 1;
    std::strcpy(id.signers[0].name, "phone");
    id.signer_count = 1;
    id.has_private_key = 1;
    std::memcpy(uid, id.uid, 32);
    std::memcpy(public_key, key.public_key, 32);
    // This points at the record the store holds, so a change made through it shows up in the next
    // export.
    stored = velk_identity_store(db.get(), &id);
  }

  // Exports into a roomy buffer, then cuts it to the length reported through n. EXPECT is used
  // because gtest's ASSERT macros need a function that returns void.
  std::vector<uint8_t> exported() {
    std::vector<uint8_t> out(16384);
    size_t n = 0;
    EXPECT_EQ(velk_identity_export(db.get(), uid, out.data(), out.size(), &n), 0);
    out.resize(n);
    return out;
  }

  bool has(const std::vector<uint8_t>& doc, const char* path) {
    velk_cbor_reader r;
    velk_cbor_value v;
    return velk_cbor_find(&r, doc.data(), doc.size(), path, &v) == 0;
  }

  // A missing path and a null pointer both give an empty vector, so an absent field simply fails a
  // comparison with real bytes.
  std::vector<uint8_t> bytes_at(const std::vector<uint8_t>& doc, const char* path) {
    velk_cbor_reader r;
    velk_cbor_value v;
    size_t n = 0;
    if (velk_cbor_find(&r, doc.data(), doc.size(), path, &v) != 0) return {};
    const uint8_t* p = velk_cbor_bytes_pointer(&v, &n);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
  }

  std::unique_ptr<velk_identity_db> db;
  velk_identity* stored = nullptr;
  uint8_t uid[32];
  uint8_t public_key[32];
};

TEST_F(IdentityExportTest, ExportLeavesOutWhatIsAbsentAndNeverPrivateKeys) {
  std::vector<uint8_t> doc = exported();
  // 0xBF opens a CBOR map of indefinite length (0xA0 for a map plus 0x1F), so no entry count is
  // stated up front.
  EXPECT_EQ(doc[0], 0xBF);
  EXPECT_FALSE(has(doc, "hosts"));
  EXPECT_FALSE(has(doc, "headHash"));
  EXPECT_FALSE(has(doc, "signers.0.privkey"));
  EXPECT_EQ(bytes_at(doc, "signers.0.pubkey"), std::vector<uint8_t>(public_key, public_key + 32));

  velk_host host;
  host.host_id[0] = 1;
  stored->hosts.push_back(host);
  stored->head_hash_present = 1;
  doc = exported();
  EXPECT_TRUE(has(doc, "hosts.0.host_id"));
  EXPECT_FALSE(has(doc, "hosts.0.transports"));
  EXPECT_FALSE(has(doc, "hosts.0.name"));
  EXPECT_TRUE(has(doc, "headHash"));

  // Starting n at 7 shows that the failed call itself sets it to 0. Forty bytes cannot hold the
  // document, whose uid and public key alone take 64.
  size_t n = 7;
  uint8_t small[40];
  EXPECT_EQ(velk_identity_export(db.get(), uid, small, sizeof small, &n), -1);
  EXPECT_EQ(n, 0u);
  uint8_t absent[32] = {};
  EXPECT_EQ(velk_identity_export(db.get(), absent, small, sizeof small, &n), -1);
}

TEST_F(IdentityExportTest, ParsingAnExportedIdentity) {
  velk_identity parsed;
  std::vector<uint8_t> doc = exported();
  ASSERT_EQ(velk_identity_from_cbor(doc.data(), doc.size(), &parsed), 0);
  EXPECT_EQ(std::memcmp(parsed.uid, uid, 32), 0);
  EXPECT_STREQ(parsed.name, "Alice");
  EXPECT_EQ(parsed.signer_count, 1);
  EXPECT_STREQ(parsed.signers[0].name, "phone");
  EXPECT_FALSE(parsed.has_private_key);

  // Every map and array is written with its count, so nothing closes them, and begin_map(4) must
  // match the four keys that follow. Signer i gets a key filled with i, which keeps the keys
  // distinct.
  auto build = [](size_t uid_size, int signers, size_t transport_size) {
    std::vector<uint8_t> out;
    velk::cbor::Writer w(out);
    w.begin_map(4);
    w.text("uid");
    w.bytes(std::vector<uint8_t>(uid_size, 1));
    w.text("name");
    w.text("x");
    w.text("signers");
    w.begin_array(signers);
    for (int i = 0; i < signers; ++i) {
      w.begin_map(1);
      w.text("pubkey");
      w.bytes(std::vector<uint8_t>(32, static_cast<uint8_t>(i)));
    }
    w.text("hosts");
    w.begin_array(1);
    w.begin_map(1);
    w.text("transports");
    w.begin_array(2);
    w.text(std::string(transport_size, 't'));
    w.text("velk://127.0.0.1:1");
    return out;
  };
  std::vector<uint8_t> bad_uid = build(33, 1, 10);
  EXPECT_EQ(velk_identity_from_cbor(bad_uid.data(), bad_uid.size(), &parsed), -1);
  // A 33-byte uid fails the whole parse, but these excesses are tolerated: of 20 signers 16 are
  // kept, and the 64-character transport still takes index 0, so the next address stays at index
  // 1.
  std::vector<uint8_t> crowded = build(32, 20, 64);
  ASSERT_EQ(velk_identity_from_cbor(crowded.data(), crowded.size(), &parsed), 0);
  EXPECT_EQ(parsed.signer_count, 16);
  ASSERT_EQ(parsed.hosts.size(), 1u);
  EXPECT_EQ(parsed.hosts[0].transport_count, 2);  // the long one counts, empty
  EXPECT_STREQ(parsed.hosts[0].transports[0], "");
  EXPECT_STREQ(parsed.hosts[0].transports[1], "velk://127.0.0.1:1");
}

TEST_F(IdentityExportTest, CertificatesAndTheirMeta) {
  struct Case {
    size_t meta_size;
    int status;
  };
  // 1,024 bytes of meta are still accepted; one more gives status 1 and a log line.
  for (Case c : {Case{0, 0}, Case{1024, 0}, Case{1025, 1}}) {
    SCOPED_TRACE(c.meta_size);
    std::vector<uint8_t> meta(c.meta_size, 0x61);
    std::vector<uint8_t> cert(4096);
    size_t size = cert.size();
    log.clear();
    ASSERT_EQ(velk_identity_build_cert(db.get(), uid, c.meta_size ? meta.data() : nullptr,
                                       meta.size(), cert.data(), &size),
              c.status);
    if (c.status != 0) {
      EXPECT_TRUE(logged("Meta data too large: 1025"));
      continue;
    }
    cert.resize(size);
    EXPECT_EQ(bytes_at(cert, "meta"), c.meta_size ? meta : std::vector<uint8_t>{0xA0});
    std::vector<uint8_t> data = bytes_at(cert, "data");
    EXPECT_EQ(data, exported());
    std::vector<uint8_t> signer = bytes_at(cert, "signatures.0.uid");
    uint8_t sid[32];
    velk_signer_id(public_key, sid);
    EXPECT_EQ(signer, std::vector<uint8_t>(sid, sid + 32));
    EXPECT_NE(signer, std::vector<uint8_t>(uid, uid + 32));
    std::vector<uint8_t> sign = bytes_at(cert, "signatures.0.sign");
    ASSERT_EQ(sign.size(), 64u);
    // The Ed25519 signature covers the data bytes themselves, so they must be carried unchanged
    // and not encoded again.
    EXPECT_EQ(crypto_sign_verify_detached(sign.data(), data.data(), data.size(), public_key), 0);

    uint8_t a_uid[32], a_pk[32], b_uid[32], b_pk[32];
    // The same reader accepts a certificate and the bare identity document inside it, and returns
    // 1 for success where the export and build calls return 0.
    ASSERT_EQ(velk_cert_read_uid(cert.data(), cert.size(), a_uid, a_pk), 1);
    ASSERT_EQ(velk_cert_read_uid(data.data(), data.size(), b_uid, b_pk), 1);
    EXPECT_EQ(std::memcmp(a_uid, uid, 32), 0);
    EXPECT_EQ(std::memcmp(b_uid, uid, 32), 0);
    EXPECT_EQ(std::memcmp(a_pk, public_key, 32), 0);
    EXPECT_EQ(std::memcmp(b_pk, public_key, 32), 0);
  }
}

TEST_F(IdentityExportTest, NoCertificateWithoutALocalSigner) {
  // The public key stays in place and only the flags are cleared. The status is 1, as for
  // oversized meta, so the log line tells the two apart.
  stored->signers[0].has_private_key = 0;
  stored->has_private_key = 0;
  uint8_t cert[4096];
  size_t size = sizeof cert;
  EXPECT_EQ(velk_identity_build_cert(db.get(), uid, nullptr, 0, cert, &size), 1);
  EXPECT_TRUE(logged("Could not find local signer with privkey"));
}

TEST_F(IdentityExportTest, ReadingUidFromBadCertificates) {
  auto with_data = [](size_t data_size) {
    std::vector<uint8_t> out;
    velk::cbor::Writer w(out);
    w.begin_map(1);
    w.text("data");
    w.bytes(std::vector<uint8_t>(data_size, 0xA0));
    return out;
  };
  uint8_t u[32], pk[32];
  std::vector<uint8_t> too_long = with_data(2049);
  EXPECT_EQ(velk_cert_read_uid(too_long.data(), too_long.size(), u, pk), 0);
  std::vector<uint8_t> no_uid = {0xA0};
  EXPECT_EQ(velk_cert_read_uid(no_uid.data(), no_uid.size(), u, pk), 0);
  // 0xFF is CBOR's break code, malformed with no open item to end, whereas the 0xA0 above is a
  // valid map that is merely empty. Both give 0.
  std::vector<uint8_t> garbage = {0xFF, 0x00};
  EXPECT_EQ(velk_cert_read_uid(garbage.data(), garbage.size(), u, pk), 0);
}

}  // namespace
