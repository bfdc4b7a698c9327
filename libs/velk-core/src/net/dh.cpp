#include "dh.h"

#include <openssl/bn.h>

#include <cstring>
#include <memory>

#include "velk/core/platform.h"

// Outside the unnamed namespace: velk_dh_context, which every unit may name,
// holds these.
namespace velk_dh_bn {

struct bn_deleter {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_deleter>;

}  // namespace velk_dh_bn

using velk_dh_bn::bn_ptr;

namespace {

struct bn_ctx_deleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// 320 bits of private exponent: twice the group's ~128-bit strength with
// margin, and above the 275 bits usual for a 3072-bit group. The cost of each
// exponentiation grows with this length, and two of them bound how many
// handshakes a core can answer.
constexpr size_t kPrivateSize = 40;

// The group's prime and its Montgomery form, made once: the form costs a
// division as long as a third of an exponentiation. Read-only afterwards.
struct dh_group {
  bn_ptr p, p_minus_1, two;
  BN_MONT_CTX* mont = nullptr;
  bool ok = false;

  dh_group() {
    std::unique_ptr<BN_CTX, bn_ctx_deleter> ctx(BN_CTX_new());
    p.reset(BN_get_rfc3526_prime_3072(nullptr));
    p_minus_1.reset(BN_new());
    two.reset(BN_new());
    mont = BN_MONT_CTX_new();
    ok = ctx && p && p_minus_1 && two && mont && BN_copy(p_minus_1.get(), p.get()) &&
         BN_sub_word(p_minus_1.get(), 1) && BN_set_word(two.get(), 2) &&
         BN_MONT_CTX_set(mont, p.get(), ctx.get());
  }
  ~dh_group() { BN_MONT_CTX_free(mont); }
};

const dh_group& group() {
  static const dh_group g;
  return g;
}

// A public value the peer may use: 2 <= v <= p - 2. 1 and p - 1 would pin
// the secret to one of two values.
bool in_range(const BIGNUM* v, const dh_group& g) {
  return BN_cmp(v, g.two.get()) >= 0 && BN_cmp(v, g.p_minus_1.get()) < 0;
}

// base^x mod p in time that does not depend on x; `out` gets 384 bytes,
// left-filled with zeros. With `check`, a result out of range fails.
bool exp_to_bytes(const BIGNUM* base, const BIGNUM* x, bool check, uint8_t out[velk_c2c::kDhSize]) {
  const dh_group& g = group();
  std::unique_ptr<BN_CTX, bn_ctx_deleter> ctx(BN_CTX_new());
  bn_ptr result(BN_new());
  if (!g.ok || !ctx || !result ||
      BN_mod_exp_mont_consttime(result.get(), base, x, g.p.get(), ctx.get(), g.mont) != 1) {
    return false;
  }
  return (!check || in_range(result.get(), g)) && BN_bn2binpad(result.get(), out, velk_c2c::kDhSize) == velk_c2c::kDhSize;
}

}  // namespace

struct velk_dh_context {
  bn_ptr x;     // private exponent
  bn_ptr peer;  // the peer's public value
};

void velk_dh_deleter::operator()(velk_dh_context* dh) const { delete dh; }

velk_dh_ptr velk_dh_start(uint8_t public_value[velk_c2c::kDhSize]) {
  uint8_t raw[kPrivateSize];
  if (velk_platform_fill_random(nullptr, raw, sizeof raw) != 0) {
    velk_log("Error writing DHM own public %hhx", static_cast<unsigned char>(1));
    return nullptr;
  }
  velk_dh_ptr dh(new velk_dh_context);
  dh->x.reset(BN_bin2bn(raw, sizeof raw, nullptr));
  OPENSSL_cleanse(raw, sizeof raw);
  if (!dh->x || !group().ok) {
    velk_log("Error setting up DHM group, closing connection");
    return nullptr;
  }
  BN_set_flags(dh->x.get(), BN_FLG_CONSTTIME);
  // A private value of 0 gives 1, which no peer may accept.
  if (!exp_to_bytes(group().two.get(), dh->x.get(), true, public_value)) {
    velk_log("Error writing DHM own public %hhx", static_cast<unsigned char>(1));
    return nullptr;
  }
  return dh;
}

int velk_dh_read_peer(velk_dh_context* dh, const uint8_t* value, size_t length) {
  if (length == 0 || length > velk_c2c::kDhSize) return -1;
  dh->peer.reset(BN_bin2bn(value, static_cast<int>(length), nullptr));
  return dh->peer ? 0 : -1;
}

int velk_dh_secret(velk_dh_context* dh, uint8_t secret[velk_c2c::kDhSize]) {
  if (!dh->peer || !in_range(dh->peer.get(), group()) || !exp_to_bytes(dh->peer.get(), dh->x.get(), false, secret)) {
    velk_log("Error deriving shared secret %x", 1u);
    return -1;
  }
  return 0;
}

velk_dh_ptr velk_dh_spare::take(uint8_t public_value[velk_c2c::kDhSize]) {
  wanted_ = true;
  if (!dh_) return velk_dh_start(public_value);
  std::memcpy(public_value, public_, sizeof public_);
  std::memset(public_, 0, sizeof public_);
  return std::move(dh_);
}

void velk_dh_spare::refill(uint32_t now) {
  if (!wanted_ || dh_) return;
  wanted_ = false;
  dh_ = velk_dh_start(public_);
  made_ = now;
}

void velk_dh_spare::expire(uint32_t now) {
  if (dh_ && now > made_ + kMaxAgeSeconds) dh_.reset();
}

velk_dh_ptr velk_c2c_env::server_dh_key(uint8_t public_value[velk_c2c::kDhSize]) {
  return velk_dh_start(public_value);
}
