// Presence records: exact bytes, signature, and what a reader refuses.
#include "velk/core/dht/presence.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "velk/core/cbor.h"
#include "velk/core/ed25519.h"

namespace {

struct signer {
  uint8_t pub[32];
  uint8_t priv[64];
  // The seed is 32 equal bytes, so signer(7) has the same key pair on every run, and different
  // fills give different signers.
  explicit signer(uint8_t fill) {
    uint8_t seed[32];
    std::memset(seed, fill, sizeof seed);
    ed25519_create_keypair(pub, priv, seed);
  }
  std::array<uint8_t, 32> key() const {
    std::array<uint8_t, 32> k;
    std::memcpy(k.data(), pub, 32);
    return k;
  }
};

// Copies the bytes as they are; no hex digits are produced.
std::string hex_bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

velk_dht_id filled(uint8_t v) {
  velk_dht_id id;
  id.fill(v);
  return id;
}

TEST(Presence, KeyIsSha256OfUidAndLabel) {
  const velk_dht_id uid = filled(0x42);
  // 32 bytes of uid and the 8 letters of "presence"; the literal's terminating zero is not hashed.
  uint8_t input[40];
  std::memcpy(input, uid.data(), 32);
  std::memcpy(input + 32, "presence", 8);
  uint8_t expected[32];
  crypto_hash_sha256(expected, input, sizeof input);
  const velk_dht_id key = velk_presence_key(uid);
  EXPECT_EQ(0, std::memcmp(key.data(), expected, 32));
}

TEST(Presence, RecordHasTheExactLayoutAndAVerifiableSignature) {
  const signer s(7);
  const velk_presence_host hosts[] = {{filled(0xA1), "127.0.0.1", 40000}, {filled(0xB2), "", 0}};
  const uint32_t ts = 0x01020304;
  const auto blob = velk_presence_build(s.pub, s.priv, ts, hosts);
  ASSERT_GT(blob.size(), 64u);

  uint8_t sid[32];
  crypto_hash_sha256(sid, s.pub, 32);
  const std::string relay = "relay://127.0.0.1:40000";
  std::string map;
  // BF opens a map of open length and 9F such an array, each closed by an FF; 58 20 announces a
  // string of 32 bytes.
  map += "\xBF" "\x61v\x03" "\x63sid\x58\x20" + hex_bytes(sid, 32);
  map += "\x62ts\x1A" + std::string("\x01\x02\x03\x04", 4);
  // The literal is split after \x61 because f is a hex digit and would be read as part of the
  // escape.
  map += "\x61" "f\x03" "\x65hosts\x9F";
  // The relay text has 23 characters, so its header is 0x60 + 23 = 0x77; 23 is the longest length
  // CBOR fits into that one byte.
  map += "\xBF" "\x63hid\x58\x20" + std::string(32, '\xA1') + "\x61t\x9F" + char(0x60 + relay.size()) + relay + "\xFF\xFF";
  map += "\xBF" "\x63hid\x58\x20" + std::string(32, '\xB2') + "\x61t\x9F\xFF\xFF";
  map += "\xFF\xFF";
  ASSERT_EQ(blob.size(), map.size() + 64);
  EXPECT_EQ(hex_bytes(blob.data(), map.size()), map);

  // The signature covers more than the map: "presence", then ts as eight bytes, high byte first,
  // then the map. The length 8 is given because the literal contains zeros.
  const std::string message = std::string("presence") + std::string("\0\0\0\0\x01\x02\x03\x04", 8) + map;
  EXPECT_EQ(0, crypto_sign_verify_detached(blob.data() + map.size(),
                                           reinterpret_cast<const uint8_t*>(message.data()),
                                           message.size(), s.pub));

  // The real signer stands second, so the reader has to try beyond the first key.
  const std::array<uint8_t, 32> signers[] = {signer(1).key(), s.key()};
  const velk_dht_id uid = filled(0x55);
  auto record = velk_presence_verify(blob, uid, signers);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->uid, uid);
  EXPECT_EQ(record->ts, ts);
  EXPECT_EQ(record->f, 3);
  ASSERT_EQ(record->hosts.size(), 2u);
  EXPECT_EQ(record->hosts[0].hid, filled(0xA1));
  EXPECT_EQ(record->hosts[0].relay_host, "127.0.0.1");
  EXPECT_EQ(record->hosts[0].relay_port, 40000);
  EXPECT_EQ(record->hosts[1].relay_host, "");
}

TEST(Presence, ReaderRefusesForeignSignersAlteredFieldsAndBadShapes) {
  const signer s(7);
  const velk_presence_host hosts[] = {{filled(0xA1), "127.0.0.1", 40000}};
  const auto blob = velk_presence_build(s.pub, s.priv, 1000, hosts);
  const std::array<uint8_t, 32> own[] = {s.key()};
  const std::array<uint8_t, 32> other[] = {signer(9).key()};
  const velk_dht_id uid = filled(1);

  auto altered = blob;
  // ts 1000 is written 0x19 0x03 0xE8 after the "ts" key; flip its low byte.
  const size_t ts_high = 4 + 4 + 2 + 32 + 3 + 1;
  ASSERT_EQ(altered[ts_high], 0x03);
  altered[ts_high + 1] ^= 1;
  auto bad_sig = blob;
  bad_sig.back() ^= 1;

  const struct {
    const char* what;
    std::vector<uint8_t> blob;
    std::span<const std::array<uint8_t, 32>> signers;
  } cases[] = {
      {"foreign signer", blob, other},
      {"no signers", blob, {}},
      {"ts altered", altered, own},
      {"signature altered", bad_sig, own},
      {"signature only", std::vector<uint8_t>(blob.end() - 64, blob.end()), own},
      {"empty", {}, own},
  };
  for (const auto& c : cases) EXPECT_FALSE(velk_presence_verify(c.blob, uid, c.signers)) << c.what;
  // The unaltered blob passes with the same uid and key, so the refusals above come from what each
  // case changed.
  EXPECT_TRUE(velk_presence_verify(blob, uid, own));
}

// A record written by hand: version, hosts with extra entries, signed.
std::vector<uint8_t> hand_record(const signer& s, int version, int host_maps, bool junk_first) {
  uint8_t map[1024];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, map, sizeof map);
  uint8_t sid[32];
  crypto_hash_sha256(sid, s.pub, 32);
  velk_cbor_append_int(&w, "v", version);
  velk_cbor_append_bytes(&w, "sid", sid, 32);
  velk_cbor_append_int(&w, "ts", 77);
  velk_cbor_open_array(&w, "hosts");
  // A text item where a map is expected; the reader must pass over it without counting it as a
  // host.
  if (junk_first) velk_cbor_append_text_item(&w, "not a map");
  for (int i = 0; i < host_maps; ++i) {
    velk_cbor_open_map_item(&w);
    const uint8_t hid[4] = {static_cast<uint8_t>(i), 0, 0, 0};  // shorter than 32 is allowed
    velk_cbor_append_bytes(&w, "hid", hid, sizeof hid);
    velk_cbor_open_array(&w, "t");
    velk_cbor_append_text_item(&w, "velk://10.0.0.1:1");
    velk_cbor_append_text_item(&w, "relay://[::1]:5");
    velk_cbor_append_text_item(&w, "relay://127.0.0.1:7000");
    velk_cbor_close_array(&w);
    velk_cbor_close_map(&w);
  }
  velk_cbor_close_array(&w);
  const size_t n = velk_cbor_writer_finish(&w);
  std::vector<uint8_t> blob(map, map + n);
  // These eight bytes must equal the ts of 77 written into the map above, or the signature would
  // not verify.
  std::string msg = std::string("presence") + std::string(7, '\0') + char(77);
  msg.append(reinterpret_cast<const char*>(map), n);
  uint8_t sig[64];
  ed25519_sign(sig, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), s.priv);
  blob.insert(blob.end(), sig, sig + 64);
  return blob;
}

TEST(Presence, ReaderTakesEightHostMapsAndTheLastRelayTransport) {
  const signer s(3);
  const std::array<uint8_t, 32> own[] = {s.key()};
  auto record = velk_presence_verify(hand_record(s, 3, 10, true), filled(2), own);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->hosts.size(), 8u);
  // hid starts with the map's index, so 7 here shows that the text item took no place and that
  // maps 8 and 9 were left out.
  EXPECT_EQ(record->hosts[7].hid[0], 7);
  EXPECT_EQ(record->hosts[0].relay_host, "127.0.0.1");
  EXPECT_EQ(record->hosts[0].relay_port, 7000);
  EXPECT_EQ(record->ts, 77u);
  EXPECT_EQ(record->f, 0);  // absent

  EXPECT_FALSE(velk_presence_verify(hand_record(s, 2, 1, false), filled(2), own));  // version 2
  // Ten host maps passed above, so here it is the length that counts: a host map takes about 70
  // bytes, and 13 of them go past 808 bytes while still fitting the 1024-byte buffer.
  const auto long_map = hand_record(s, 3, 13, false);
  ASSERT_GT(long_map.size() - 64, 808u);
  EXPECT_FALSE(velk_presence_verify(long_map, filled(2), own));
}

}  // namespace
