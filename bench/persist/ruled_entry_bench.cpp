// What a contact's small in-order entry costs when its document's type has
// a log rule and a temporal "signers" array with a long history, as the
// identity document has, against the same document of a type without one,
// on the application's encrypted files at the default bound. Iterations 1:
// each is a scenario.
//   BM_SmallEntriesAfterHistory/ruled:<0|1>: the document's genesis and 600
//     in-order entries each setting a signer's note to 50 kB (replies of
//     50); then ten entries each setting its title to two bytes, one reply
//     each, while the owner adds a note of its own again and again on
//     another thread.
//   Counters: heap_peak_mib (over the ten), ms_per_entry, wal_mb
//   (rendered.db-wal after them), longest_add_ms (the owner's longest add
//   while they were taken), grown_mb and charged_mb (both for the history
//   and the ten).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_nodes.h"
#include "heap_peak.h"
#include "revocable_log.h"

namespace velk::document::bench {
namespace {

SyncItem roster(const std::string& type, Hash* root) {
  cbor::Array signers;
  for (const char* id : {"s0", "s1"}) {
    signers.push_back(cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text(id)},
                                        {cbor::Value::text("note"), cbor::Value::text("")}}));
  }
  Document d;
  d.set("_type", cbor::Value::text(type));
  d.set("uid", cbor::Value::bytes(kAuthor));
  d.set("time", cbor::Value::integer(1000));
  d.set("title", cbor::Value::text("r"));
  d.set("signers", cbor::Value::array(std::move(signers)));
  d.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
  SyncItem genesis = signed_by_author(d, 1000);
  *root = genesis.hash;
  return genesis;
}

SyncItem roster_edit(const std::string& type, const Hash& root, std::int64_t time, const std::string& field,
                     cbor::Value value) {
  return author_edit(type, root, time, field, std::move(value));
}

std::int64_t pull(DocumentStore& store, std::span<const SyncItem> items, std::size_t page) {
  std::int64_t taken = 0;
  for (std::size_t at = 0; at < items.size(); at += page) {
    const auto reply = items.subspan(at, std::min(page, items.size() - at));
    for (const auto& o : inject_pulled_entries(store, kPuller, reply, false, nullptr, PulledFrom{kAuthor, nullptr})) {
      taken += o.kind == PulledEntryOutcome::Kind::Applied;
    }
  }
  return taken;
}

void BM_SmallEntriesAfterHistory(benchmark::State& state) {
  const std::string type = state.range(0) ? "roster" : "list";
  for (auto _ : state) {
    state.PauseTiming();
    Scratch folder{"velk-bench-ruled"};
    NearNode near{folder.dir};
    for (const std::string t : {"roster", "list"}) {
      TypeInfo info;
      info.temporal.push_back(TemporalField{"signers", t + "_signers", "id"});
      (void)near.store->register_type(t, info);
    }
    near.store->set_log_rule("roster", std::make_shared<testing::RevocableLog>());
    const std::uint64_t empty = near.db->bytes_in_use().value() + near.rendered.renderer->bytes_in_use();
    Hash root;
    std::vector<SyncItem> history{roster(type, &root)};
    for (int i = 0; i < 600; ++i) {
      history.push_back(roster_edit(type, root, 2000 + i, "signers." + std::to_string(i % 2) + ".note",
                                    cbor::Value::text(std::string(50000, static_cast<char>('a' + i % 26)))));
    }
    std::int64_t taken = pull(*near.store, history, 50);
    std::atomic<bool> adding{true};
    std::atomic<std::int64_t> longest_add_us{0};
    std::thread owner([&] {
      for (int n = 0; adding; ++n) {
        Document d;
        d.set("uid", cbor::Value::bytes(kPuller));
        d.set("title", cbor::Value::text("own " + std::to_string(n)));
        d.set("tags", cbor::Value::array({}));
        const auto start = std::chrono::steady_clock::now();
        (void)add(*near.store, "note", std::move(d), kPuller);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        longest_add_us = std::max<std::int64_t>(longest_add_us, us);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    state.ResumeTiming();
    std::int64_t peak = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      const SyncItem entry = roster_edit(type, root, 3000 + i, "title", cbor::Value::text("t" + std::to_string(i)));
      testing::HeapPeak counting;
      taken += pull(*near.store, {&entry, 1}, 1);
      peak = std::max(peak, counting.above_start());
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    adding = false;
    owner.join();
    state.counters["taken"] = static_cast<double>(taken);
    state.counters["heap_peak_mib"] = static_cast<double>(peak) / (1 << 20);
    state.counters["ms_per_entry"] = ms / 10;
    state.counters["wal_mb"] = static_cast<double>(std::filesystem::file_size(folder.dir / "rendered.db-wal")) / 1e6;
    state.counters["longest_add_ms"] = static_cast<double>(longest_add_us) / 1000;
    state.counters["grown_mb"] =
        static_cast<double>(near.db->bytes_in_use().value() + near.rendered.renderer->bytes_in_use() - empty) / 1e6;
    state.counters["charged_mb"] = static_cast<double>(near.db->contact_usage(kAuthor).value().bytes) / 1e6;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SmallEntriesAfterHistory)->ArgName("ruled")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velk::document::bench
