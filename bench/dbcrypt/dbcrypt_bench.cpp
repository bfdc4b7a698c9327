// Encrypted versus stock SQLite in one run: 100,000 rows of about 300 bytes
// inserted in transactions of 1,000 (WAL, synchronous NORMAL), then a full
// scan of the table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/dbcrypt/dbcrypt.h"
#include "velk/keyslots/cipher_provider.h"

namespace {

// Must stay a multiple of kRowsPerTransaction: fill commits on the last row of each full batch,
// here 100 times, and a partial batch at the end would stay uncommitted.
constexpr int kRows = 100000;
constexpr int kRowsPerTransaction = 1000;
constexpr int kRowBytes = 300;

// The values double as the benchmark argument "encrypted", read back through state.range(0).
enum Variant { kPlain = 0, kEncrypted = 1 };

std::filesystem::path scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dbcrypt-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// SQLITE_ROW and SQLITE_DONE are what sqlite3_step returns on success, so they pass along with
// SQLITE_OK.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// The plain variant names SQLite's stock "unix" VFS, while the encrypted one takes the default.
// The cipher is installed for both before the file is opened.
sqlite3* open(const std::filesystem::path& path, int variant) {
  if (velk::keyslots::install_database_cipher() != SQLITE_OK) std::abort();
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        variant == kPlain ? "unix" : nullptr),
        db);
  if (variant == kEncrypted) {
    check(sqlite3_exec(db, "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f"
                           "101112131415161718191a1b1c1d1e1f'\";",
                       nullptr, nullptr, nullptr),
          db);
  }
  check(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr,
                     nullptr, nullptr),
        db);
  return db;
}

// Needs a new database, since CREATE TABLE fails where `t` exists.
void fill(sqlite3* db) {
  check(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)", nullptr, nullptr,
                     nullptr),
        db);
  std::string body(kRowBytes, 'x');
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t(body) VALUES(?1)", -1, &insert, nullptr), db);
  for (int i = 0; i < kRows; ++i) {
    if (i % kRowsPerTransaction == 0) check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    // Changes up to eight bytes so that rows differ at little cost. Row 1 puts 'b' at 37 and 'c'
    // at 78; its last, k = 7, lands at 324 % 300 = 24 as 'i'.
    for (int k = 0; k < 8; ++k) body[(i * 37 + k * 41) % kRowBytes] = static_cast<char>('a' + (i + k) % 26);
    // SQLITE_STATIC makes SQLite read `body` in place, so the buffer may change only once the step
    // is done.
    sqlite3_bind_text(insert, 1, body.data(), kRowBytes, SQLITE_STATIC);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
    if (i % kRowsPerTransaction == kRowsPerTransaction - 1) {
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
  }
  sqlite3_finalize(insert);
}

void BM_Insert(benchmark::State& state) {
  const auto dir = scratch_dir();
  int round = 0;
  for (auto _ : state) {
    // A fresh file for each round, because fill creates the table.
    const auto path = dir / ("insert-" + std::to_string(round++) + ".db");
    sqlite3* db = open(path, static_cast<int>(state.range(0)));
    fill(db);
    // Closing the last connection checkpoints the WAL, so the measured time includes moving the
    // rows into the database file.
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  std::filesystem::remove_all(dir);
}

void BM_FullScan(benchmark::State& state) {
  const auto dir = scratch_dir();
  const auto path = dir / "scan.db";
  sqlite3* setup = open(path, static_cast<int>(state.range(0)));
  fill(setup);
  sqlite3_close(setup);
  // A second connection starts with an empty page cache of its own, not one warmed by the inserts.
  sqlite3* db = open(path, static_cast<int>(state.range(0)));
  sqlite3_stmt* scan = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT sum(length(body)) FROM t", -1, &scan, nullptr), db);
  for (auto _ : state) {
    // The aggregate yields a single row, so one step reads the whole table; the reset below makes
    // the next step scan again.
    check(sqlite3_step(scan), db);
    benchmark::DoNotOptimize(sqlite3_column_int64(scan, 0));
    sqlite3_reset(scan);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  sqlite3_finalize(scan);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_Insert)->ArgName("encrypted")->Arg(kPlain)->Arg(kEncrypted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullScan)->ArgName("encrypted")->Arg(kPlain)->Arg(kEncrypted)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
