// A contact's replies taken in, 50 entries to a reply, over ds.db and an
// encrypted rendered.db as the application opens them:
//   BM_TakeGenuine  notes of 200 bytes, each signature valid; entries/s.
//   BM_TakeJunk     notes whose signatures do not verify, each refused and
//                   recorded; entries/s.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velk/document/render_sqlite/rendered_connection.h"
#include "velk/document/render_sqlite/sqlite_renderer.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/inject.h"

namespace {

using namespace velk;
using namespace velk::document;

// Measures how fast pulled entries are taken into a store over a plain ds.db and a keyed
// rendered.db. Both benchmarks run the same loop and differ only in the signer bytes put on each
// entry, which decide whether the stub verifier accepts it. One device serves a whole run, so the
// store carries over what earlier replies left in it.
const Bytes kContact(32, 0xc1), kOwn(32, 0xb2), kBadSigner(32, 0xee);

// Every signature valid but kBadSigner's, at once.
class Verifier final : public SignatureVerifier {
 public:
  VerifyOutcome verify(std::span<const std::uint8_t>, const Hash&, const Signature& entry,
                       std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    // Only the first byte is compared: a signer of 0xee bytes is refused and one of 0x07 bytes
    // passes. An entry without a signer_id passes too.
    return entry.signer_id && entry.signer_id->front() == kBadSigner.front() ? VerifyOutcome::Invalid
                                                                              : VerifyOutcome::Valid;
  }
};

struct Device {
  std::filesystem::path dir;
  RenderedDatabase rendered;
  std::unique_ptr<DocumentStore> store;

  Device() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-intake-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto connection = sqlite::open_plain_ds(dir / "ds.db").value();
    sqlite3_exec(connection->db(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    DatabaseKey key{};
    key.fill(0x5c);
    rendered = open_rendered_db(dir / "rendered.db", key).value();
    store = std::make_unique<DocumentStore>(std::make_shared<sqlite::SqlitePersistence>(connection));
    store->render_handler = rendered.renderer;
    store->verifier = std::make_shared<Verifier>();
  }
  ~Device() {
    // The store goes first because it holds the renderer and the persistence over ds.db; the
    // folder is removed only after both are let go.
    store.reset();
    rendered = RenderedDatabase{};
    // With an error code, remove_all reports a failed removal here rather than throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Reply `r` of 50 notes of the contact, signed with `signer`.
std::vector<SyncItem> reply(int r, const Bytes& signer) {
  std::vector<SyncItem> items;
  for (int i = 0; i < 50; ++i) {
    Document d;
    d.set("_type", cbor::Value::text("note"));
    d.set("uid", cbor::Value::bytes(kContact));
    // Numbers run on across replies, so reply 2 holds 100 to 149. This keeps each note's bytes,
    // and so its hash, distinct from the others in the run.
    d.set("n", cbor::Value::integer(r * 50 + i));
    d.set("text", cbor::Value::text(std::string(200, 'x')));
    SyncItem item;
    item.data = d.hashable_bytes().value();
    item.hash = sha256_digest(item.data);
    item.signatures = std::vector<Signature>{{kContact, "ed25519", Bytes(64, 1), signer, {}}};
    items.push_back(std::move(item));
  }
  return items;
}

void take(benchmark::State& state, const Bytes& signer) {
  Device device;
  int r = 0;
  for (auto _ : state) {
    // Building and hashing the 50 notes stays out of the measured time.
    state.PauseTiming();
    const auto items = reply(r++, signer);
    state.ResumeTiming();
    benchmark::DoNotOptimize(inject_pulled_entries(*device.store, kOwn, items, false, nullptr, PulledFrom{kContact, nullptr}));
  }
  // Counts entries offered, whether applied or refused: 100 iterations give 5,000.
  state.SetItemsProcessed(state.iterations() * 50);
}

void BM_TakeGenuine(benchmark::State& state) { take(state, Bytes(32, 0x07)); }
BENCHMARK(BM_TakeGenuine)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_TakeJunk(benchmark::State& state) { take(state, kBadSigner); }
BENCHMARK(BM_TakeJunk)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
