// What each of a contact's small in-order entries costs after a long
// history of large ones, when its document's type has a log rule and a
// temporal "signers" array, as the identity document has, against a plain
// card of the same shape whose type has no rule; and how long the owner's
// own adds wait beside them. The application's encrypted files, the default
// bound. Iterations 1: each is a scenario.
//   BM_SmallEntriesBesideOwner/ruled:<0|1>/history:<300|600>: the genesis
//     and `history` in-order entries each setting a signer's note to 50 kB
//     (replies of 50); then ten entries each setting the 2-byte title, one
//     reply each, taken alone; then ten more while the owner adds notes of
//     its own on another thread.
//   Counters, per entry of the ten taken alone (the most over them):
//     heap_peak_mib (operator new), sqlite_peak_mib (SQLite's allocator) and
//     rss_peak_mib (VmHWM above VmRSS, the high-water mark reset before
//     each), ms_per_entry and ms_longest, and whole_logs (logs the rule
//     judged whole for all twenty); for the ten beside the owner: ms_beside,
//     longest_add_ms and adds; wal_mb and ds_wal_mb (rendered.db-wal and
//     ds.db-wal after all twenty), wal_history_mb (rendered.db-wal after the
//     history), charged_mb (by the history) and bound_mb.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_nodes.h"
#include "heap_peak.h"
#include "revocable_log.h"

namespace velk::document::bench {
namespace {

SyncItem signers_genesis(const std::string& type, Hash* root) {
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

bool take_from_author(DocumentStore& store, std::span<const SyncItem> items, std::size_t page) {
  bool all = true;
  for (std::size_t at = 0; at < items.size(); at += page) {
    const auto reply = items.subspan(at, std::min(page, items.size() - at));
    for (const auto& o : inject_pulled_entries(store, kPuller, reply, false, nullptr, PulledFrom{kAuthor, nullptr})) {
      all = all && o.kind == PulledEntryOutcome::Kind::Applied;
    }
  }
  return all;
}

// A kB figure of /proc/self/status ("VmRSS", "VmHWM"), in bytes.
std::int64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// The most this process's resident set, SQLite's allocator and operator new
// rose above where they stood when it began.
class PeakWatch {
 public:
  PeakWatch() {
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM back to VmRSS
    rss_start_ = status_bytes("VmRSS");
    sqlite3_int64 high = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &sqlite_start_, &high, 1);
  }
  std::int64_t rss() const { return status_bytes("VmHWM") - rss_start_; }
  std::int64_t sqlite() const {
    sqlite3_int64 now = 0, high = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &high, 0);
    return high - sqlite_start_;
  }
  std::int64_t heap() const { return heap_.above_start(); }

 private:
  std::int64_t rss_start_ = 0;
  sqlite3_int64 sqlite_start_ = 0;
  testing::HeapPeak heap_;
};

double mib(std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }
double mb_of(const std::filesystem::path& file) { return static_cast<double>(std::filesystem::file_size(file)) / 1e6; }

void BM_SmallEntriesBesideOwner(benchmark::State& state) {
  const std::string type = state.range(0) ? "roster" : "card";
  const int history_entries = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    Scratch folder{"velk-bench-identity-type"};
    NearNode near{folder.dir};
    for (const std::string t : {"roster", "card"}) {
      TypeInfo info;
      info.temporal.push_back(TemporalField{"signers", t + "_signers", "id"});
      (void)near.store->register_type(t, info);
    }
    auto rule = std::make_shared<testing::RevocableLog>();
    near.store->set_log_rule("roster", rule);
    Hash root;
    std::vector<SyncItem> history{signers_genesis(type, &root)};
    for (int i = 0; i < history_entries; ++i) {
      history.push_back(author_edit(type, root, 2000 + i, "signers." + std::to_string(i % 2) + ".note",
                                    cbor::Value::text(std::string(50000, static_cast<char>('a' + i % 26)))));
    }
    bool taken = take_from_author(*near.store, history, 50);
    const double wal_history = mb_of(folder.dir / "rendered.db-wal");
    const std::uint64_t charged = near.db->contact_usage(kAuthor).value().bytes;
    const auto small = [&](int i) {
      std::string title = "t";
      title += std::to_string(i % 10);  // not "t" + …: GCC 12 warns falsely on that at -O2
      return author_edit(type, root, 3000 + i, "title", cbor::Value::text(std::move(title)));
    };
    const int judged_before = rule->whole_logs;
    state.ResumeTiming();

    std::int64_t heap = 0, sqlite = 0, rss = 0;
    double ms_alone = 0, ms_longest = 0;
    for (int i = 0; i < 10; ++i) {
      const SyncItem entry = small(i);
      PeakWatch watch;
      const auto start = std::chrono::steady_clock::now();
      taken = take_from_author(*near.store, {&entry, 1}, 1) && taken;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      ms_alone += ms;
      ms_longest = std::max(ms_longest, ms);
      heap = std::max(heap, watch.heap());
      sqlite = std::max(sqlite, watch.sqlite());
      rss = std::max(rss, watch.rss());
    }

    std::atomic<bool> adding{true};
    std::atomic<std::int64_t> longest_add_us{0};
    std::atomic<int> adds{0};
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
        ++adds;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // The owner's first adds open its tables; only the waits beside the replies count.
    while (adds < 3) std::this_thread::yield();
    longest_add_us = 0;
    adds = 0;
    const auto beside = std::chrono::steady_clock::now();
    for (int i = 10; i < 20; ++i) {
      const SyncItem entry = small(i);
      taken = take_from_author(*near.store, {&entry, 1}, 1) && taken;
    }
    const double ms_beside = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - beside).count();
    state.PauseTiming();
    adding = false;
    owner.join();
    state.counters["taken"] = taken;
    state.counters["heap_peak_mib"] = mib(heap);
    state.counters["sqlite_peak_mib"] = mib(sqlite);
    state.counters["rss_peak_mib"] = mib(rss);
    state.counters["ms_per_entry"] = ms_alone / 10;
    state.counters["ms_longest"] = ms_longest;
    state.counters["whole_logs"] = rule->whole_logs - judged_before;
    state.counters["ms_beside"] = ms_beside / 10;
    state.counters["longest_add_ms"] = static_cast<double>(longest_add_us) / 1000;
    state.counters["adds"] = adds.load();
    state.counters["wal_history_mb"] = wal_history;
    state.counters["wal_mb"] = mb_of(folder.dir / "rendered.db-wal");
    state.counters["ds_wal_mb"] = mb_of(folder.dir / "ds.db-wal");
    state.counters["charged_mb"] = static_cast<double>(charged) / 1e6;
    state.counters["bound_mb"] = static_cast<double>(near.store->contact_bound.bytes) / 1e6;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SmallEntriesBesideOwner)
    ->ArgNames({"ruled", "history"})
    ->ArgsProduct({{0, 1}, {300, 600}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velk::document::bench
