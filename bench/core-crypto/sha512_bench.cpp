// SHA-512 throughput, ours against libsodium.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "velk/core/sha512.h"

namespace {

// Hashes one constant buffer repeatedly with each library and reports bytes per second. The buffer
// is filled before the timed loop.
void BM_VelkSha512(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xab);
  uint8_t out[64];
  for (auto _ : state) {
    sha512(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SodiumSha512(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xab);
  uint8_t out[64];
  for (auto _ : state) {
    crypto_hash_sha512(out, data.data(), data.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// With SHA-512's 128-byte blocks, 64 bytes pad to one block, while 65,536 bytes take 512 plus one
// of padding.
BENCHMARK(BM_VelkSha512)->Arg(64)->Arg(1 << 16);
BENCHMARK(BM_SodiumSha512)->Arg(64)->Arg(1 << 16);

}  // namespace
