// Edits pulled older than a root's stored head, beside the same edits in
// order, and a local add made while a peer's reply of old edits is taken.
//   BM_PulledEdits/<newest_first>  2,000 edits of one root in replies of 200
//   BM_AddBehindOldEdits           a reply of 200 old edits on a root of
//                                  2,000 entries; counters: how long the add
//                                  waited and how long the reply took
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "all_valid_verifier.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"

namespace {

using namespace velk::document;
using velk::Result;
using velk::cbor::Value;
using Clock = std::chrono::steady_clock;

constexpr int kEdits = 2000;
constexpr std::size_t kReply = 200;
const Bytes kUid(32, 0xa1);

class BenchSigner final : public DocumentSigner {
 public:
  Result<Signature, std::string> sign(std::span<const std::uint8_t> uid, const Hash&,
                                      std::span<const std::uint8_t>) override {
    return Signature{Bytes(uid.begin(), uid.end()), "ed25519", Bytes(64, 7), std::nullopt, std::nullopt};
  }
};


// A store over a plain ds.db in a folder of its own.
struct Node {
  std::filesystem::path dir;
  std::unique_ptr<DocumentStore> store;
  std::shared_ptr<sqlite::SqlitePersistence> db;

  Node() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-order-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    db = std::make_shared<sqlite::SqlitePersistence>(sqlite::open_plain_ds(dir / "ds.db").value());
    store = std::make_unique<DocumentStore>(db);
    store->signer = std::make_shared<BenchSigner>();
    store->verifier = std::make_shared<bench::AllValid>();
    (void)store->register_type("note", TypeInfo{});
  }
  ~Node() {
    store.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  std::vector<SyncItem> log_of(const Hash& root) const {
    std::vector<SyncItem> items;
    const auto log = db->log_for_root(root);
    for (const auto& entry : log.value()) items.push_back(PeerLogEntry::from_log_entry(entry));
    return items;
  }
};

// A note anyone may retitle, and `edits` retitles of it at `first`,
// `first + step`, ...
Hash make_note(Node& node) {
  Document d;
  d.set("uid", Value::bytes(kUid));
  d.set("time", Value::integer(1000));
  d.set("title", Value::text("n"));
  d.set("write", Value::map({{Value::text("title"), Value::map({{Value::text("allow"), Value::text("any")}})}}));
  return add(*node.store, "note", std::move(d), kUid).value();
}

void retitle(Node& node, const Hash& root, int edits, std::uint64_t first, std::uint64_t step) {
  const Value filter_hash = Value::bytes(Bytes(root.bytes().begin(), root.bytes().end()));
  for (int i = 0; i < edits; ++i) {
    Update u;
    std::string title = "t";
    title += std::to_string(i);  // not "t" + …: GCC 12 warns falsely on that at -O2
    u.set["title"] = Value::text(std::move(title));
    (void)edit(*node.store, {FilterPredicate::eq("hash", filter_hash)}, u, kUid, first + step * i);
  }
}

void take_in_replies(Node& node, const std::vector<SyncItem>& log) {
  for (std::size_t at = 0; at < log.size(); at += kReply) {
    const std::size_t n = std::min(kReply, log.size() - at);
    (void)inject_pulled_entries(*node.store, kUid, std::span(log).subspan(at, n), false);
  }
}

void BM_PulledEdits(benchmark::State& state) {
  Node far;
  const Hash root = make_note(far);
  retitle(far, root, kEdits, 2000, 1);
  std::vector<SyncItem> log = far.log_of(root);
  if (state.range(0)) std::reverse(log.begin() + 1, log.end());
  for (auto _ : state) {
    state.PauseTiming();
    auto near = std::make_unique<Node>();
    state.ResumeTiming();
    take_in_replies(*near, log);
    state.PauseTiming();
    near.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(log.size()));
}
BENCHMARK(BM_PulledEdits)->ArgName("newest_first")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AddBehindOldEdits(benchmark::State& state) {
  Node far;
  const Hash root = make_note(far);
  retitle(far, root, kEdits, 2000, 2);
  const std::vector<SyncItem> known = far.log_of(root);
  // Older than the head, each between two edits the near node holds.
  retitle(far, root, static_cast<int>(kReply), 2001, 2);
  std::set<Hash> held;
  for (const auto& item : known) held.insert(item.hash);
  std::vector<SyncItem> old;
  for (auto& item : far.log_of(root)) {
    if (held.count(item.hash) == 0) old.push_back(std::move(item));
  }
  if (old.size() != kReply) state.SkipWithError("the old edits were not made");
  double waited = 0, reply = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto near = std::make_unique<Node>();
    take_in_replies(*near, known);
    state.ResumeTiming();
    const auto start = Clock::now();
    auto taking = std::async(std::launch::async, [&] { (void)inject_pulled_entries(*near->store, kUid, old, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto asked = Clock::now();
    Document mine;
    mine.set("uid", Value::bytes(kUid));
    mine.set("title", Value::text("mine"));
    (void)add(*near->store, "note", std::move(mine), kUid);
    waited += std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    taking.get();
    reply += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.PauseTiming();
    near.reset();
    state.ResumeTiming();
  }
  state.counters["add_ms"] = waited / static_cast<double>(state.iterations());
  state.counters["reply_ms"] = reply / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AddBehindOldEdits)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
