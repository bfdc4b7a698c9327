// Changes per second through the store over an encrypted ds.db and an
// encrypted rendered.db (both WAL, synchronous NORMAL, as the application
// opens them), each change committed and rendered:
//   BM_EditRendered   a local edit of one note (a field and a tag)
//   BM_IntakeRendered a pulled reply of 40 new notes, one transaction
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velk/document/render_sqlite/rendered_connection.h"
#include "velk/document/render_sqlite/sqlite_renderer.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"
#include "velk/keyslots/cipher_provider.h"

namespace {

using namespace velk::document;
using velk::cbor::Value;

constexpr int kEntriesPerPage = 40;
const Bytes kUid(32, 0xa1);

// Accepts every signature unread, so the figures leave out the cost of checking them and the
// filler signature of pulled_note passes.
class AllValid final : public SignatureVerifier {
 public:
  VerifyOutcome verify(std::span<const std::uint8_t>, const Hash&, const Signature&,
                       std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    return VerifyOutcome::Valid;
  }
};

// ds.db and rendered.db in a scratch folder, the store over both with a
// "note" type whose "tags" render into note_tags.
class RenderedStore {
 public:
  RenderedStore() {
    velk::keyslots::install_database_cipher();
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-commit-XXXXXX").string();
    // mkdtemp replaces the X's in place with a unique suffix, so it needs a writable string, and
    // each store gets a folder of its own.
    dir_ = mkdtemp(pattern.data());
    DatabaseKey key{};
    key.fill(0x42);
    auto connection = sqlite::open_encrypted_ds(dir_ / "ds.db", key).value();
    sqlite3_exec(connection->db(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr,
                 nullptr);
    key.fill(0x43);
    rendered_ = open_rendered_db(dir_ / "rendered.db", key).value();
    store = std::make_unique<DocumentStore>(std::make_shared<sqlite::SqlitePersistence>(connection));
    store->check_write_rules = false;
    store->verifier = std::make_shared<AllValid>();
    store->render_handler = rendered_.renderer;
    TypeInfo info;
    // The "id" here is the key that tag() puts in each element; the two must stay the same.
    info.temporal.push_back(TemporalField{"tags", "note_tags", "id"});
    (void)store->register_type("note", info);
  }
  // The order matters: the store goes first, as it holds the renderer and the persistence, then
  // the rendered database, and the folder last. Left to the members' own destruction, they would
  // be released only after this body, when their files had already been removed.
  ~RenderedStore() {
    store.reset();
    rendered_ = {};
    std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<DocumentStore> store;

 private:
  std::filesystem::path dir_;
  RenderedDatabase rendered_;
};

Value tag(std::int64_t n) { return Value::map({{Value::text("id"), Value::integer(n)}}); }

void BM_EditRendered(benchmark::State& state) {
  RenderedStore s;
  Document d;
  d.set("uid", Value::bytes(kUid));
  d.set("title", Value::text("a"));
  d.set("tags", Value::array({tag(0)}));
  const Hash root = add(*s.store, "note", d, kUid).value();
  // The filter names the note by the hash of its first entry, so all iterations edit the one note
  // and its edits pile up as the run goes on.
  const EditFilter filter{
      FilterPredicate::eq("hash", Value::bytes(Bytes(root.bytes().begin(), root.bytes().end())))};
  std::int64_t n = 0;
  for (auto _ : state) {
    Update u;
    u.set["counter"] = Value::integer(++n);
    // Tag 0 stays while the other changes: the first edit takes [0] to [0, 1], the second to [0,
    // 2]. From the second on, each edit drops one tag and brings one, and the rising counter means
    // no edit repeats the last.
    u.set["tags"] = Value::array({tag(0), tag(n)});
    if (!edit(*s.store, filter, u, kUid, static_cast<std::uint64_t>(n))) state.SkipWithError("edit failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, because time spent waiting on the disk would not show in CPU time.
BENCHMARK(BM_EditRendered)->Unit(benchmark::kMicrosecond)->UseRealTime();

SyncItem pulled_note(std::uint32_t n) {
  Document d;
  d.set("_type", Value::text("note"));
  d.set("uid", Value::bytes(kUid));
  d.set("time", Value::integer(1'700'000'000'000 + n));
  d.set("title", Value::text("note " + std::to_string(n)));
  d.set("tags", Value::array({tag(n)}));
  SyncItem item;
  item.data = d.hashable_bytes().value();
  // The hash is taken over the very bytes sent as data, so the two agree. Each n changes the time,
  // title and tag, and with them the hash: n = 41 gives "note 41" at 1,700,000,000,041.
  item.hash = sha256_digest(item.data);
  item.time = 1'700'000'000'000 + n;
  Signature s{kUid, "ed25519", Bytes(64, 0x5a), Bytes(32, 0x33), Bytes{1, 2, 3, 4, 5}};
  item.signatures = std::vector<Signature>{s};
  return item;
}

void BM_IntakeRendered(benchmark::State& state) {
  RenderedStore s;
  std::uint32_t n = 0;
  for (auto _ : state) {
    // Building and hashing the page is the sender's work, so the clock stands still for it.
    state.PauseTiming();
    std::vector<SyncItem> page;
    // n runs on across pages, 0 to 39 and then 40 to 79, so the store never gets a note it already
    // holds.
    for (int i = 0; i < kEntriesPerPage; ++i) page.push_back(pulled_note(n++));
    state.ResumeTiming();
    const auto outcomes = inject_pulled_entries(*s.store, kUid, page, true);
    if (outcomes.size() != page.size() || outcomes.back().kind != PulledEntryOutcome::Kind::Applied) {
      state.SkipWithError("an entry was not taken");
    }
  }
  // Counts notes rather than pages: 3 iterations make 120 items.
  state.SetItemsProcessed(state.iterations() * kEntriesPerPage);
}
BENCHMARK(BM_IntakeRendered)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
