// The database's hot path: per 4096-byte page the engine calls `cipher` and
// `hmac` (HMAC-SHA512 over the ciphertext and IV, then the 4-byte page
// number as second input), and `random` for a fresh IV on every write.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "velk/keyslots/cipher_provider.h"

namespace {

using velk::keyslots::cipher_provider;

constexpr int kPage = 4096;

struct Fixture {
  Fixture() : page(kPage, 0x5A), out(kPage) {
    velk::keyslots::cipher_provider_setup(&p);
    key.fill(0x42);
    hmac_key.fill(0x24);
    iv.fill(0x07);
  }
  cipher_provider p{};
  std::array<unsigned char, 32> key{}, hmac_key{};
  std::array<unsigned char, 16> iv{};
  std::vector<unsigned char> page, out;
  std::array<unsigned char, 64> tag{};
  std::array<unsigned char, 4> pgno{0, 0, 0, 7};
};

void set_pages(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPage);
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CipherEncryptPage(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.p.cipher(nullptr, 1, f.key.data(), 32, f.iv.data(), f.page.data(), kPage, f.out.data());
    benchmark::DoNotOptimize(f.out.data());
  }
  set_pages(state);
}
BENCHMARK(BM_CipherEncryptPage);

void BM_CipherDecryptPage(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.p.cipher(nullptr, 0, f.key.data(), 32, f.iv.data(), f.page.data(), kPage, f.out.data());
    benchmark::DoNotOptimize(f.out.data());
  }
  set_pages(state);
}
BENCHMARK(BM_CipherDecryptPage);

void BM_HmacSha512Page(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.p.hmac(nullptr, 2, f.hmac_key.data(), 32, f.page.data(), kPage, f.pgno.data(), 4,
             f.tag.data());
    benchmark::DoNotOptimize(f.tag.data());
  }
  set_pages(state);
}
BENCHMARK(BM_HmacSha512Page);

// One page write as the engine does it: fresh IV, encrypt, authenticate.
void BM_PageWrite(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.p.random(nullptr, f.iv.data(), 16);
    f.p.cipher(nullptr, 1, f.key.data(), 32, f.iv.data(), f.page.data(), kPage, f.out.data());
    f.p.hmac(nullptr, 2, f.hmac_key.data(), 32, f.out.data(), kPage, f.pgno.data(), 4,
             f.tag.data());
    benchmark::DoNotOptimize(f.tag.data());
  }
  set_pages(state);
}
BENCHMARK(BM_PageWrite);

// One page read: authenticate, then decrypt.
void BM_PageRead(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.p.hmac(nullptr, 2, f.hmac_key.data(), 32, f.page.data(), kPage, f.pgno.data(), 4,
             f.tag.data());
    f.p.cipher(nullptr, 0, f.key.data(), 32, f.iv.data(), f.page.data(), kPage, f.out.data());
    benchmark::DoNotOptimize(f.out.data());
  }
  set_pages(state);
}
// Each thread keeps its own OpenSSL contexts: the rate should grow with the
// threads, not stall on shared state.
BENCHMARK(BM_PageRead)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
