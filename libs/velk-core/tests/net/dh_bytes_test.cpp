// The link's DH gives the bytes mbedtls' DHM gives for the same random draw
// and peer value: the public value, the padded secret, and which peer values
// are refused. mbedtls is the oracle; the core itself computes with OpenSSL.
#include <gtest/gtest.h>
#include <mbedtls/dhm.h>

#include <array>
#include <cstring>
#include <vector>

#include "../../src/net/dh.h"
#include "velk/core/platform.h"

using namespace velk_c2c;

namespace {

using dh_bytes = std::array<uint8_t, kDhSize>;

// A repeatable random source: every draw is the same pattern, so the core and
// the oracle, each drawing its private value once, get the same one.
std::vector<uint8_t> g_pattern;

// Each call starts again at g_pattern[0], so two draws of the same length get the same bytes
// whoever asks first. A short pattern repeats: with 7 bytes, byte 7 of a 40-byte draw is
// g_pattern[0] again. An empty pattern yields zeros, which also keeps the modulo from dividing by
// zero.
int pattern_source(void* buffer, size_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < length; ++i) out[i] = g_pattern.empty() ? 0 : g_pattern[i % g_pattern.size()];
  return 0;
}

int oracle_random(void*, unsigned char* out, size_t length) { return pattern_source(out, length); }

// The private value as 40 big-endian bytes.
std::vector<uint8_t> private_bytes(std::initializer_list<uint8_t> tail, uint8_t fill = 0) {
  std::vector<uint8_t> x(40, fill);
  // Right-aligned, so the tail forms the low-order end: private_bytes({5}) puts 5 in x[39] and the
  // number is 5. The tail must not exceed 40 bytes, or the copy would begin before the buffer.
  std::copy(tail.begin(), tail.end(), x.end() - static_cast<long>(tail.size()));
  return x;
}

// Owns one DHM context for one exchange. start() has to succeed before secret(), because it draws
// the private value that secret() combines with the peer's. Do not copy an instance: both copies
// would free the same context memory.
class mbedtls_side {
 public:
  mbedtls_side() {
    mbedtls_dhm_init(&ctx_);
    static const unsigned char prime[] = MBEDTLS_DHM_RFC3526_MODP_3072_P_BIN;
    static const unsigned char generator[] = MBEDTLS_DHM_RFC3526_MODP_3072_G_BIN;
    mbedtls_mpi p, g;
    mbedtls_mpi_init(&p);
    mbedtls_mpi_init(&g);
    mbedtls_mpi_read_binary(&p, prime, sizeof prime);
    mbedtls_mpi_read_binary(&g, generator, sizeof generator);
    // The context takes its own copies of p and g, which is why both locals can be freed right
    // after.
    mbedtls_dhm_set_group(&ctx_, &p, &g);
    mbedtls_mpi_free(&p);
    mbedtls_mpi_free(&g);
  }
  ~mbedtls_side() { mbedtls_dhm_free(&ctx_); }
  bool start(dh_bytes& public_value) {
    return mbedtls_dhm_make_public(&ctx_, 40, public_value.data(), kDhSize, oracle_random, nullptr) == 0;
  }
  bool secret(const std::vector<uint8_t>& peer, dh_bytes& out) {
    uint8_t raw[kDhSize];
    size_t length = 0;
    // A refusal in either call counts as a refused peer value, so callers need not know which of
    // the two checks the range.
    if (mbedtls_dhm_read_public(&ctx_, peer.data(), peer.size()) != 0 ||
        mbedtls_dhm_calc_secret(&ctx_, raw, sizeof raw, &length, oracle_random, nullptr) != 0) {
      return false;
    }
    out.fill(0);
    // mbedtls writes the secret without leading zero bytes, while the core's is always compared at
    // full width. A 383-byte secret therefore lands at offset 1, behind a zero left by the fill
    // above.
    std::memcpy(out.data() + kDhSize - length, raw, length);
    return true;
  }

 private:
  mbedtls_dhm_context ctx_;
};

// For deltas of zero or just below: 0xFF - 2 gives a last byte of 0xFD. A positive delta would
// wrap that byte with no carry into the rest.
std::vector<uint8_t> prime_plus(int delta) {
  static const unsigned char prime[] = MBEDTLS_DHM_RFC3526_MODP_3072_P_BIN;
  std::vector<uint8_t> v(prime, prime + sizeof prime);
  // The prime ends in 64 one bits: adding or taking a few touches the last byte.
  v.back() = static_cast<uint8_t>(v.back() + delta);
  return v;
}

class DhBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    velk_platform_install_defaults();
    // Must follow the install of the defaults, which would otherwise replace the fixed source.
    // TearDown puts the defaults back so that later tests do not draw the pattern.
    velk_platform_set_random_source(pattern_source);
  }
  void TearDown() override { velk_platform_install_defaults(); }
};

TEST_F(DhBytes, PublicValueMatchesTheOracleForTheSameDraw) {
  struct draw {
    const char* what;
    std::vector<uint8_t> x;
  };
  const std::vector<draw> draws = {
      {"a full-length private value", {0xC3, 0x5A, 0x11, 0x07, 0xFE, 0x80, 0x01, 0x42}},
      {"all bits set", private_bytes({}, 0xFF)},
      {"5: public value 32, 383 leading zero bytes", private_bytes({5})},
      {"1: public value 2, the lowest allowed", private_bytes({1})},
      {"0: public value 1, refused", private_bytes({0})},
  };
  for (const draw& d : draws) {
    SCOPED_TRACE(d.what);
    // Set before either side draws. The 8-byte pattern of the first row repeats five times to fill
    // the 40-byte private value.
    g_pattern = d.x;
    dh_bytes core{}, oracle{};
    bool core_ok = static_cast<bool>(velk_dh_start(core.data()));
    mbedtls_side m;
    bool oracle_ok = m.start(oracle);
    // Refusal is compared as well as bytes: private value 0 gives 2^0 = 1, which both sides must
    // turn down. The public values are compared only when both accepted.
    EXPECT_EQ(core_ok, oracle_ok);
    if (core_ok && oracle_ok) {
      EXPECT_EQ(core, oracle);
    }
  }
}

TEST_F(DhBytes, SecretMatchesTheOracleAndRangeChecksAgree) {
  g_pattern = {0x17, 0x29, 0x3B, 0x4D, 0x5F, 0x61, 0x73};
  dh_bytes peer_full{};
  {
    std::vector<uint8_t> saved = g_pattern;
    // The peer needs a private value of its own, so the pattern is swapped for this one draw and
    // then restored. Without the swap the peer's public value would equal the core's.
    g_pattern = {0x99, 0x01};
    velk_dh_start(peer_full.data());
    g_pattern = saved;
  }
  struct peer_case {
    const char* what;
    std::vector<uint8_t> value;
    bool valid;
  };
  const std::vector<peer_case> cases = {
      {"a real public value", std::vector<uint8_t>(peer_full.begin(), peer_full.end()), true},
      {"2, one byte long", {2}, true},
      {"p - 2", prime_plus(-2), true},
      {"0", {0}, false},
      {"1", std::vector<uint8_t>(kDhSize - 1, 0), false},
      {"p - 1", prime_plus(-1), false},
      {"p", prime_plus(0), false},
      {"2^3072 - 1", std::vector<uint8_t>(kDhSize, 0xFF), false},
  };
  // Taken by value because the row for 1 is completed inside the loop: its 383 zero bytes get a
  // final 1, making a 384-byte big-endian 1.
  for (peer_case c : cases) {
    SCOPED_TRACE(c.what);
    if (c.value.size() == kDhSize - 1) c.value.push_back(1);  // 1 written at full length minus one
    dh_bytes own{}, oracle_own{}, core{}, oracle{};
    velk_dh_ptr dh = velk_dh_start(own.data());
    ASSERT_TRUE(dh);
    mbedtls_side m;
    ASSERT_TRUE(m.start(oracle_own));
    // Equal public values show that both sides hold the same private value, without which
    // comparing the secrets would say nothing.
    ASSERT_EQ(own, oracle_own);
    // Reading succeeds even for 0 or p, since the length is acceptable. The range refusal is
    // expected from velk_dh_secret.
    ASSERT_EQ(velk_dh_read_peer(dh.get(), c.value.data(), c.value.size()), 0);
    bool core_ok = velk_dh_secret(dh.get(), core.data()) == 0;
    bool oracle_ok = m.secret(c.value, oracle);
    EXPECT_EQ(core_ok, c.valid);
    EXPECT_EQ(oracle_ok, c.valid);
    if (core_ok && oracle_ok) {
      EXPECT_EQ(core, oracle);
    }
  }
}

TEST_F(DhBytes, PeerValueLengthOutsideOneTo384IsRefused) {
  g_pattern = {0x42};
  dh_bytes own{};
  velk_dh_ptr dh = velk_dh_start(own.data());
  ASSERT_TRUE(dh);
  std::vector<uint8_t> long_value(kDhSize + 1, 0x01);
  EXPECT_EQ(velk_dh_read_peer(dh.get(), long_value.data(), 0), -1);
  EXPECT_EQ(velk_dh_read_peer(dh.get(), long_value.data(), long_value.size()), -1);
}

}  // namespace
