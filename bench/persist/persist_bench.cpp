// Document upserts and lookups per second on an encrypted ds.db.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "velk/dbcrypt/dbcrypt.h"
#include "velk/keyslots/cipher_provider.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace {

using namespace velk::document;
using velk::cbor::Value;

// Writes n little-endian into the first four bytes and leaves the rest zero, so distinct numbers
// give distinct hashes and the same number finds the same row again: 258 gives 02 01 00 00 and so
// on.
Hash hash_at(std::uint32_t n) {
  std::array<std::uint8_t, 32> b{};
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return Hash(b);
}

// Only the title and "n" vary with the argument, so rows stay nearly equal in size.
Document sample(std::uint32_t n) {
  velk::cbor::Map m;
  m.emplace_back(Value::text("_type"), Value::text("note"));
  m.emplace_back(Value::text("title"), Value::text("note number " + std::to_string(n)));
  m.emplace_back(Value::text("parent"), Value::bytes(Bytes(32, 0xab)));
  m.emplace_back(Value::text("n"), Value::integer(n));
  m.emplace_back(Value::text("body"), Value::text(std::string(200, 'x')));
  return Document::from_value(Value::map(std::move(m))).value();
}

struct Db {
  std::filesystem::path dir;
  std::unique_ptr<sqlite::SqlitePersistence> store;

  Db() {
    velk::keyslots::install_database_cipher();
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-ds-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    dir = mkdtemp(pattern.data());
    DatabaseKey key{};
    key.fill(0x42);
    store = std::make_unique<sqlite::SqlitePersistence>(
        sqlite::open_encrypted_ds(dir / "ds.db", key).value());
  }
  ~Db() {
    // Members are destroyed only after this body ends, so without the reset the folder would be
    // removed under an open store.
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_PutDocumentEncrypted(benchmark::State& state) {
  Db db;
  const auto distinct = static_cast<std::uint32_t>(state.range(0));
  std::uint32_t i = 0;
  for (auto _ : state) {
    // The key wraps at `distinct` while the content follows i: with 1000, put 1000 goes to key 0
    // again but carries "note number 1000". Building the sample is part of the timed work.
    auto r = db.store->put_document(hash_at(i % distinct), {sample(i), {1, 2, 3}, hash_at(i)});
    if (!r) state.SkipWithError(r.error().text.c_str());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
// 1000 rows: mostly updates in place; 1<<30: every put is a new row.
BENCHMARK(BM_PutDocumentEncrypted)->Arg(1000)->Arg(1 << 30);

void BM_GetDocumentEncrypted(benchmark::State& state) {
  Db db;
  constexpr std::uint32_t kRows = 10000;
  // Filled before the timed loop; a put that failed here shows up below as a missing row.
  for (std::uint32_t i = 0; i < kRows; ++i) {
    (void)db.store->put_document(hash_at(i), {sample(i), {1}, std::nullopt});
  }
  std::uint32_t i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 10000, so the lookups jump about (0, 7919, 5838, 3757) yet reach
    // each row once per 10000, until the 32-bit product wraps; the remainder stays in range even
    // then.
    auto r = db.store->get_document(hash_at((i++ * 7919) % kRows));
    if (!r || !r->has_value()) state.SkipWithError("missing row");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDocumentEncrypted);

}  // namespace
