// What a contact's entries make ds.db and rendered.db grow against what the
// contact is charged, and the heap's peak while they are taken, on the
// application's encrypted files. Iterations 1: each is a scenario.
//   BM_DevicesAtOnce/<at_once>: six cards of the contact, each with one item
//     edited 150 times in order; then six replies (one for each of its
//     devices), each one edit of its own card dated before those, setting
//     the item's text to 80,000 bytes (each merge renders about 12 MB
//     again); bound 26 MiB. at_once 0: one after the other; 1: the six
//     replies on six threads, their replays held until all six replay; 2:
//     on six threads started together, their replays not held.
//   BM_OfflineTitles/<edits>: a card whose item was edited 300 times in
//     order; then <edits> edits of its title alone dated before those, one
//     reply each (an offline device back); the default bound.
//   BM_RefusedFlood/<dated_before>/<page>: a card of 20 items of 12,000
//     bytes with 300 title edits; then 150 edits of every item, <page> to
//     a reply, dated before those (1: merged in runs beside the turn) or
//     after them (0: the honest control, taken in order); bound 2 MiB: one
//     or two taken, the rest refused. Also counted over the step, each
//     file on disk, its write-ahead log checkpointed into it (pages left
//     free count): step_ds_disk_mb, step_rendered_disk_mb; and
//     refusals_mb, the contact's record of refusals in ds.db.
//   BM_WholeArray: one entry, a document whose temporal array has 300
//     elements keyed by 4,000-byte byte strings (1.2 MB; shown as hex in
//     the row, its key column and its index); bound 4 MiB.
//   Counters: taken, grown_mb (both files' pages in use), charged_mb (by the
//   last step), bound_mb, heap_peak_mib; over the measured step alone (its
//   set-up left out): step_grown_mb, step_ds_grown_mb (ds.db alone) and
//   step_charged_mb.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_card.h"
#include "bench_nodes.h"
#include "heap_peak.h"
#include "refusal_bytes.h"

namespace velk::document::bench {
namespace {

SyncItem card(const std::string& title, Hash* root) {
  Document d;
  d.set("_type", cbor::Value::text("card"));
  d.set("uid", cbor::Value::bytes(kAuthor));
  d.set("time", cbor::Value::integer(1000));
  d.set("title", cbor::Value::text(title));
  d.set("items", cbor::Value::array({cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text("i0")},
                                                       {cbor::Value::text("n"), cbor::Value::integer(0)},
                                                       {cbor::Value::text("text"), cbor::Value::text(std::string(12000, 'x'))}})}));
  d.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
  SyncItem genesis = signed_by_author(d, 1000);
  *root = genesis.hash;
  return genesis;
}

SyncItem card_edit(const Hash& root, std::int64_t time, const std::string& field, cbor::Value value) {
  return author_edit("card", root, time, field, std::move(value));
}

// The card's genesis and `edits` in-order edits of its item's "n".
std::vector<SyncItem> card_history(const std::string& title, int edits, Hash* root) {
  std::vector<SyncItem> log{card(title, root)};
  for (int j = 0; j < edits; ++j) log.push_back(card_edit(*root, 2000 + j, "items.0.n", cbor::Value::integer(j + 1)));
  return log;
}

struct Device {
  Scratch folder{"velk-bench-charge"};
  NearNode near{folder.dir};
  std::uint64_t empty = 0;
  // Where the files and the charge stood when the measured step began.
  std::uint64_t in_use_at_step = 0, ds_at_step = 0, charged_at_step = 0;
  explicit Device(std::uint64_t bound) {
    register_card(*near.store);
    near.store->contact_bound.bytes = bound;
    empty = in_use();
  }
  void step_begins() {
    in_use_at_step = in_use();
    ds_at_step = ds_in_use();
    charged_at_step = charged();
  }
  std::uint64_t ds_in_use() { return near.db->bytes_in_use().value(); }
  std::uint64_t in_use() { return ds_in_use() + near.rendered.renderer->bytes_in_use(); }
  std::uint64_t charged() { return near.db->contact_usage(kAuthor).value().bytes; }
  // A file's size once its write-ahead log is checkpointed into it.
  std::uint64_t ds_on_disk() {
    (void)sqlite3_exec(near.db->connection()->db(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    return std::filesystem::file_size(folder.dir / "ds.db");
  }
  std::uint64_t rendered_on_disk() {
    {
      auto guard = near.rendered.connection->lock();
      (void)sqlite3_exec(guard.db(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    return std::filesystem::file_size(folder.dir / "rendered.db");
  }
  // Gives how many of `items` were taken.
  int pull(std::span<const SyncItem> items, std::size_t page) {
    int taken = 0;
    for (std::size_t at = 0; at < items.size(); at += page) {
      const auto reply = items.subspan(at, std::min(page, items.size() - at));
      for (const auto& o : inject_pulled_entries(*near.store, kPuller, reply, false, nullptr, PulledFrom{kAuthor, nullptr})) {
        taken += o.kind == PulledEntryOutcome::Kind::Applied;
      }
    }
    return taken;
  }
};

// Signed: a step may free more pages than it takes.
double mb_since(std::uint64_t now, std::uint64_t then) {
  return (static_cast<double>(now) - static_cast<double>(then)) / 1e6;
}

void report(benchmark::State& state, Device& d, int taken, std::int64_t peak) {
  state.counters["taken"] = taken;
  state.counters["grown_mb"] = static_cast<double>(d.in_use() - d.empty) / 1e6;
  state.counters["charged_mb"] = static_cast<double>(d.charged()) / 1e6;
  state.counters["bound_mb"] = static_cast<double>(d.near.store->contact_bound.bytes) / 1e6;
  state.counters["heap_peak_mib"] = static_cast<double>(peak) / (1 << 20);
  state.counters["step_grown_mb"] = mb_since(d.in_use(), d.in_use_at_step);
  state.counters["step_ds_grown_mb"] = mb_since(d.ds_in_use(), d.ds_at_step);
  state.counters["step_charged_mb"] = mb_since(d.charged(), d.charged_at_step);
}

void BM_DevicesAtOnce(benchmark::State& state) {
  constexpr int kDevices = 6;
  for (auto _ : state) {
    state.PauseTiming();
    Device d(std::uint64_t{26} << 20);
    std::vector<SyncItem> larger;
    for (int c = 0; c < kDevices; ++c) {
      Hash root;
      const auto history = card_history("card " + std::to_string(c), 150, &root);
      (void)d.pull(history, 50);
      larger.push_back(card_edit(root, 1500, "items.0.text", cbor::Value::text(std::string(80000, 'y'))));
    }
    std::mutex mutex;
    std::condition_variable all;
    int replaying = 0;
    if (state.range(0) == 1) {
      d.near.store->merges.beside_turn = [&](const Hash&) {
        std::unique_lock lock(mutex);
        ++replaying;
        all.notify_all();
        all.wait(lock, [&] { return replaying >= kDevices; });
      };
    }
    d.step_begins();
    state.ResumeTiming();
    int taken = 0;
    std::int64_t peak = 0;
    {
      testing::HeapPeak counting;
      std::vector<int> each(kDevices);
      if (state.range(0)) {
        std::latch start(kDevices);
        std::vector<std::thread> devices;
        for (int c = 0; c < kDevices; ++c) {
          devices.emplace_back([&, c] {
            start.arrive_and_wait();
            each[c] = d.pull({&larger[c], 1}, 1);
          });
        }
        for (auto& device : devices) device.join();
      } else {
        for (int c = 0; c < kDevices; ++c) each[c] = d.pull({&larger[c], 1}, 1);
      }
      for (int n : each) taken += n;
      peak = counting.above_start();
    }
    state.PauseTiming();
    report(state, d, taken, peak);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DevicesAtOnce)->ArgName("at_once")->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OfflineTitles(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Device d(DocumentStore::ContactBound{}.bytes);
    Hash root;
    (void)d.pull(card_history("card", 300, &root), 50);
    d.step_begins();
    state.ResumeTiming();
    int taken = 0;
    std::int64_t peak = 0;
    {
      testing::HeapPeak counting;
      for (int i = 0; i < state.range(0); ++i) {
        const SyncItem edit = card_edit(root, 1001 + i, "title", cbor::Value::text(std::to_string(i)));
        taken += d.pull({&edit, 1}, 1);
      }
      peak = counting.above_start();
    }
    state.PauseTiming();
    report(state, d, taken, peak);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OfflineTitles)->ArgName("edits")->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefusedFlood(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const bool dated_before = state.range(0) != 0;
    Device d(std::uint64_t{2} << 20);
    cbor::Array items;
    for (int k = 0; k < 20; ++k) {
      items.push_back(cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text("i" + std::to_string(k))},
                                        {cbor::Value::text("n"), cbor::Value::integer(0)},
                                        {cbor::Value::text("text"), cbor::Value::text(std::string(12000, 'x'))}}));
    }
    Document doc;
    doc.set("_type", cbor::Value::text("card"));
    doc.set("uid", cbor::Value::bytes(kAuthor));
    doc.set("time", cbor::Value::integer(1000));
    doc.set("title", cbor::Value::text("card"));
    doc.set("items", cbor::Value::array(std::move(items)));
    doc.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
    std::vector<SyncItem> log{signed_by_author(doc, 1000)};
    const Hash root = log.front().hash;
    for (int i = 0; i < 300; ++i) log.push_back(card_edit(root, 3000 + i, "title", cbor::Value::text(std::to_string(i))));
    (void)d.pull(log, 30);
    std::vector<SyncItem> edits;
    for (int j = 0; j < 150; ++j) {
      Document envelope;
      Update u;
      for (int k = 0; k < 20; ++k) u.set["items." + std::to_string(k) + ".n"] = cbor::Value::integer(j + 1);
      envelope.set("root", cbor::Value::bytes(Bytes(root.bytes().begin(), root.bytes().end())));
      envelope.set("prev", cbor::Value::bytes(Bytes(root.bytes().begin(), root.bytes().end())));
      envelope.set("uid", cbor::Value::bytes(kAuthor));
      const std::int64_t time = (dated_before ? 2000 : 4000) + j;
      envelope.set("time", cbor::Value::integer(time));
      envelope.set("_type", cbor::Value::text("card"));
      envelope.set("update", u.to_cbor());
      edits.push_back(signed_by_author(envelope, time));
    }
    const std::uint64_t ds_disk = d.ds_on_disk(), rendered_disk = d.rendered_on_disk();
    d.step_begins();
    state.ResumeTiming();
    int taken = 0;
    std::int64_t peak = 0;
    {
      testing::HeapPeak counting;
      taken = d.pull(edits, static_cast<std::size_t>(state.range(1)));
      peak = counting.above_start();
    }
    state.PauseTiming();
    report(state, d, taken, peak);
    state.counters["step_ds_disk_mb"] = mb_since(d.ds_on_disk(), ds_disk);
    state.counters["step_rendered_disk_mb"] = mb_since(d.rendered_on_disk(), rendered_disk);
    state.counters["refusals_mb"] = static_cast<double>(testing::refusal_bytes(d.near.db->connection()->db())) / 1e6;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RefusedFlood)
    ->ArgNames({"dated_before", "page"})
    ->ArgsProduct({{1, 0}, {1, 20, 150}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WholeArray(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Device d(std::uint64_t{4} << 20);
    TypeInfo info;
    info.temporal.push_back(TemporalField{"parts", "tape_parts", "id"});
    (void)d.near.store->register_type("tape", info);
    cbor::Array parts;
    for (int k = 0; k < 300; ++k) {
      Bytes id(4000, static_cast<std::uint8_t>(k));
      id[0] = static_cast<std::uint8_t>(k >> 8);
      parts.push_back(cbor::Value::map({{cbor::Value::text("id"), cbor::Value::bytes(std::move(id))},
                                        {cbor::Value::text("n"), cbor::Value::integer(k)}}));
    }
    Document doc;
    doc.set("_type", cbor::Value::text("tape"));
    doc.set("uid", cbor::Value::bytes(kAuthor));
    doc.set("time", cbor::Value::integer(1000));
    doc.set("parts", cbor::Value::array(std::move(parts)));
    doc.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
    const SyncItem entry = signed_by_author(doc, 1000);
    d.step_begins();
    state.ResumeTiming();
    int taken = 0;
    std::int64_t peak = 0;
    {
      testing::HeapPeak counting;
      taken = d.pull({&entry, 1}, 1);
      peak = counting.above_start();
    }
    state.PauseTiming();
    report(state, d, taken, peak);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WholeArray)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velk::document::bench
