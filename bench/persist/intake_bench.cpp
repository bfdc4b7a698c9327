// Pulled entries taken in per second on an encrypted ds.db, one reply's
// page of new genesis notes per transaction as the puller hands them over,
// with a verifier that answers at once: the storing side of bulk sync.
//   BM_IntakePage/<wal>  0: rollback journal, 1: WAL (both with full sync).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "all_valid_verifier.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/inject.h"
#include "velk/keyslots/cipher_provider.h"

namespace {

using namespace velk::document;
using velk::cbor::Value;

// About what one sync reply holds.
constexpr int kEntriesPerPage = 40;


SyncItem note(std::uint32_t n) {
  const Bytes uid(32, 0xa1);
  Document d;
  d.set("_type", Value::text("note"));
  d.set("uid", Value::bytes(uid));
  d.set("time", Value::integer(1'700'000'000'000 + n));
  d.set("title", Value::text("note " + std::to_string(n)));
  d.set("body", Value::text(std::string(120, 'x')));
  SyncItem item;
  item.data = d.hashable_bytes().value();
  item.hash = sha256_digest(item.data);
  item.time = 1'700'000'000'000 + n;
  Signature s{uid, "ed25519", Bytes(64, 0x5a), Bytes(32, 0x33), Bytes{1, 2, 3, 4, 5}};
  item.signatures = std::vector<Signature>{s};
  return item;
}

void BM_IntakePage(benchmark::State& state) {
  velk::keyslots::install_database_cipher();
  std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-intake-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(pattern.data());
  {
    DatabaseKey key{};
    key.fill(0x42);
    auto connection = sqlite::open_encrypted_ds(dir / "ds.db", key).value();
    const char* mode = state.range(0) ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE";
    if (sqlite3_exec(connection->db(), mode, nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("journal mode");
    }
    auto persistence = std::make_shared<sqlite::SqlitePersistence>(connection);
    DocumentStore store{persistence};
    store.check_write_rules = false;
    store.verifier = std::make_shared<bench::AllValid>();
    const Bytes luid(32, 0xa1);
    std::uint32_t n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<SyncItem> page;
      for (int i = 0; i < kEntriesPerPage; ++i) page.push_back(note(n++));
      state.ResumeTiming();
      const auto outcomes = inject_pulled_entries(store, luid, page, true);
      if (outcomes.size() != page.size() || outcomes.back().kind != PulledEntryOutcome::Kind::Applied) {
        state.SkipWithError("an entry was not taken");
      }
    }
    state.SetItemsProcessed(state.iterations() * kEntriesPerPage);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IntakePage)->ArgName("wal")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
