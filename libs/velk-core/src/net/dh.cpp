#include "dh.h"

#include <mbedtls/dhm.h>

#include <cstring>

#include "velk/core/platform.h"

struct velk_dh_context {
  mbedtls_dhm_context ctx;
};

void velk_dh_deleter::operator()(velk_dh_context* dh) const {
  if (dh == nullptr) return;
  mbedtls_dhm_free(&dh->ctx);
  delete dh;
}

namespace {

// 320 bits of private exponent: twice the group's ~128-bit strength with
// margin, and above the 275 bits usual for a 3072-bit group. The cost of each
// exponentiation grows with this length, and two of them bound how many
// handshakes a core can answer.
constexpr int kPrivateSize = 40;

int core_random(void*, unsigned char* out, size_t length) {
  return velk_platform_fill_random(nullptr, out, length);
}

}  // namespace

velk_dh_ptr velk_dh_start(uint8_t public_value[velk_c2c::kDhSize]) {
  velk_dh_ptr dh(new velk_dh_context);
  mbedtls_dhm_init(&dh->ctx);
  static const unsigned char prime[] = MBEDTLS_DHM_RFC3526_MODP_3072_P_BIN;
  static const unsigned char generator[] = MBEDTLS_DHM_RFC3526_MODP_3072_G_BIN;
  mbedtls_mpi p;
  mbedtls_mpi g;
  mbedtls_mpi_init(&p);
  mbedtls_mpi_init(&g);
  int rc = mbedtls_mpi_read_binary(&p, prime, sizeof prime);
  if (rc == 0) rc = mbedtls_mpi_read_binary(&g, generator, sizeof generator);
  if (rc == 0) rc = mbedtls_dhm_set_group(&dh->ctx, &p, &g);
  mbedtls_mpi_free(&p);
  mbedtls_mpi_free(&g);
  if (rc != 0) {
    velk_log("Error setting up DHM group, closing connection");
    return nullptr;
  }
  rc = mbedtls_dhm_make_public(&dh->ctx, kPrivateSize, public_value, velk_c2c::kDhSize, core_random,
                               nullptr);
  if (rc != 0) {
    velk_log("Error writing DHM own public %hhx", static_cast<unsigned char>(-rc));
    return nullptr;
  }
  return dh;
}

int velk_dh_read_peer(velk_dh_context* dh, const uint8_t* value, size_t length) {
  if (length == 0 || length > velk_c2c::kDhSize) return -1;
  return mbedtls_dhm_read_public(&dh->ctx, value, length) == 0 ? 0 : -1;
}

int velk_dh_secret(velk_dh_context* dh, uint8_t secret[velk_c2c::kDhSize]) {
  uint8_t raw[velk_c2c::kDhSize];
  size_t length = 0;
  int rc = mbedtls_dhm_calc_secret(&dh->ctx, raw, sizeof raw, &length, core_random, nullptr);
  if (rc != 0 || length > velk_c2c::kDhSize) {
    velk_log("Error deriving shared secret %x", static_cast<unsigned>(-rc));
    return -1;
  }
  // The library drops leading zero bytes; both sides must cut from 384.
  size_t pad = velk_c2c::kDhSize - length;
  std::memset(secret, 0, pad);
  std::memcpy(secret + pad, raw, length);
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
