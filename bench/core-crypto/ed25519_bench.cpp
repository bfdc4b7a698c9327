// Ed25519 sign and verify, ours against libsodium on the same machine.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "velk/core/ed25519.h"

namespace {

// Times both libraries signing and verifying one fixed 64-byte message, and ours alone making key
// pairs. The four sign and verify benchmarks share a constant fixture holding the message, the
// keys and a signature made by our code, so both sides get identical input. Each fetches it before
// its timed loop, which keeps the set-up out of the figures.
struct Fixture {
  uint8_t pub[32], priv[64], sig[64];
  uint8_t msg[64];
  Fixture() {
    // sodium_init returns 1 when the library is already set up, so just a negative result is a
    // failure.
    if (sodium_init() < 0) abort();
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i + 1);
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<uint8_t>(i * 3);
    ed25519_create_keypair(pub, priv, seed);
    ed25519_sign(sig, msg, sizeof msg, priv);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_VelkSign(benchmark::State& state) {
  const Fixture& f = fixture();
  uint8_t sig[64];
  for (auto _ : state) {
    ed25519_sign(sig, f.msg, sizeof f.msg, f.priv);
    // Marks sig as used, so the compiler cannot treat the stores to it as dead.
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SodiumSign(benchmark::State& state) {
  const Fixture& f = fixture();
  uint8_t sig[64];
  for (auto _ : state) {
    crypto_sign_detached(sig, nullptr, f.msg, sizeof f.msg, f.priv);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VelkVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(f.sig, f.msg, sizeof f.msg, f.pub));
  state.SetItemsProcessed(state.iterations());
}

void BM_SodiumVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(crypto_sign_verify_detached(f.sig, f.msg, sizeof f.msg, f.pub));
  state.SetItemsProcessed(state.iterations());
}

void BM_VelkKeypair(benchmark::State& state) {
  // The first byte is 9 and the other 31 are zero; each pass uses this same seed.
  uint8_t seed[32] = {9}, pub[32], priv[64];
  for (auto _ : state) {
    ed25519_create_keypair(pub, priv, seed);
    benchmark::DoNotOptimize(pub);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_VelkSign);
BENCHMARK(BM_SodiumSign);
BENCHMARK(BM_VelkVerify);
BENCHMARK(BM_SodiumVerify);
BENCHMARK(BM_VelkKeypair);

}  // namespace
