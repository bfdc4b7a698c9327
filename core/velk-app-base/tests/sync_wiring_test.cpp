/*
 * Checks the links between the sync engine and the signal bus in both directions. Stop reports
 * leave the engine as "sync.error" and "sync.stopped" signals, the latest stopped list can be
 * asked for through an RPC method, and a "sync.trigger_pull" signal starts a pull. The expected
 * maps are built by hand here, apart from the emitters, and compared with what a bus listener
 * recorded. The last tests run start_sync itself, with and without a core link and with default
 * and custom callbacks.
 */
#include "velk/app_base/sync_wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "signal_bus_recording_sink.h"
#include "velk/document/sqlite/connection.h"
#include "velk/sdk/sync_engine/peer_client.h"

namespace velk::app_base {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;
using testing::request;
using sdk::sync::SyncStopReport;
using Bytes = std::vector<uint8_t>;

cbor::Value wiring_array(std::vector<cbor::Value> items) { return cbor::Value::array(std::move(items)); }

// A fixed report in which only the signer varies. The reason keeps its default, which the maps
// name "unknownSigner".
SyncStopReport report(std::optional<Bytes> signer) {
  SyncStopReport r;
  r.luid = Bytes(32, 0x01);
  // Only the first byte is given; the initializer sets the other 31 to zero.
  r.root = document::Hash(std::array<uint8_t, 32>{0xaa});
  r.peer = "peer-route";
  r.uid = Bytes(32, 0x02);
  r.signer_id = std::move(signer);
  return r;
}

cbor::Value map_of(std::initializer_list<std::pair<const char*, cbor::Value>> entries) {
  cbor::Map m;
  // The elements of an initializer list are const, so each value is copied into the map, in the
  // order listed.
  for (const auto& [k, v] : entries) m.emplace_back(cbor::Value::text(k), v);
  return cbor::Value::map(std::move(m));
}

// The kind entry follows a rule: an over-bound report always has it, while the default reason is
// named only when with_kind is set. So "sync.error" maps always carry a kind, and "sync.stopped"
// maps only for over-bound reports.
cbor::Value expected_map(const SyncStopReport& r, bool with_kind) {
  cbor::Map m;
  if (r.why == SyncStopReport::Why::OverBound) {
    m.emplace_back(cbor::Value::text("kind"), cbor::Value::text("overBound"));
  } else if (with_kind) {
    m.emplace_back(cbor::Value::text("kind"), cbor::Value::text("unknownSigner"));
  }
  m.emplace_back(cbor::Value::text("luid"), cbor::Value::bytes(r.luid));
  m.emplace_back(cbor::Value::text("root"), cbor::Value::bytes(Bytes(r.root.bytes().begin(), r.root.bytes().end())));
  m.emplace_back(cbor::Value::text("peer"), cbor::Value::text(r.peer));
  m.emplace_back(cbor::Value::text("uid"), cbor::Value::bytes(r.uid));
  // The signerId entry is present even without a signer, with null as its value, so a reader need
  // not tell a missing entry from an empty one.
  m.emplace_back(cbor::Value::text("signerId"),
                 r.signer_id ? cbor::Value::bytes(*r.signer_id) : cbor::Value::null());
  return cbor::Value::map(std::move(m));
}

// Every signal the bus carried, in order.
struct HeardSignals {
  // Guards signals, since a listener runs on whichever thread emits while named() reads on the
  // test's thread.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<cbor::Value>>> signals;
  void listen(SignalBus& bus) {
    // The listener holds this object's address, so the object must stay in place and outlive the
    // last emission on the bus.
    bus.add_listener([this](std::string_view name, std::span<const cbor::Value> args) {
      std::lock_guard lock(mutex);
      signals.emplace_back(std::string(name), std::vector<cbor::Value>(args.begin(), args.end()));
    });
  }
  // Returns copies taken under the lock, so a result does not change when more signals arrive.
  std::vector<std::pair<std::string, std::vector<cbor::Value>>> named(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, std::vector<cbor::Value>>> out;
    for (const auto& s : signals) if (s.first == name) out.push_back(s);
    return out;
  }
};

TEST(SyncWiring, EmittersCarryTheReportMapsInOrder) {
  SignalBus bus;
  HeardSignals heard;
  heard.listen(bus);
  const auto with_signer = report(Bytes(32, 0x03));
  const auto without = report(std::nullopt);
  // A contact over its store bound: told apart in both maps.
  auto over_bound = report(std::nullopt);
  over_bound.why = SyncStopReport::Why::OverBound;

  emit_sync_error(bus, with_signer);
  emit_sync_error(bus, without);
  emit_sync_error(bus, over_bound);
  emit_sync_stopped(bus, {with_signer, without, over_bound});
  // An empty list is still emitted, so a listener can learn that nothing is stopped any more.
  emit_sync_stopped(bus, {});

  auto errors = heard.named("sync.error");
  ASSERT_EQ(errors.size(), 3u);
  ASSERT_EQ(errors[0].second.size(), 1u);
  EXPECT_EQ(errors[0].second[0], expected_map(with_signer, true));
  EXPECT_EQ(errors[1].second[0], expected_map(without, true));
  EXPECT_TRUE(errors[1].second[0].find("signerId")->is_null());
  EXPECT_EQ(errors[2].second[0], expected_map(over_bound, true));
  EXPECT_EQ(*errors[2].second[0].find("kind"), cbor::Value::text("overBound"));

  auto stops = heard.named("sync.stopped");
  ASSERT_EQ(stops.size(), 2u);
  ASSERT_EQ(stops[0].second.size(), 1u);
  // The whole list travels as one array argument. Of the three maps only the last has a kind,
  // because it is over its bound.
  EXPECT_EQ(stops[0].second[0], wiring_array({expected_map(with_signer, false), expected_map(without, false),
                                              expected_map(over_bound, false)}));
  EXPECT_EQ(stops[1].second[0], cbor::Value::array());
}

// Asks the "sync.stopped" method over RPC and compares its answer with what was last emitted on
// the bus.
class SyncStoppedMethod : public ::testing::Test {
 protected:
  void SetUp() override { register_sync_stopped(*server, bus); }
  // The ack of one "sync.stopped" call.
  cbor::Value call() {
    auto sink = std::make_shared<RecordingSink>();
    // Ids grow by one per call, so an ack can be matched to its request. The "x" argument never
    // shows in an answer.
    server->handle_frame(request("sync.stopped", ++id, wiring_array({cbor::Value::text("x")})),
                         sink, nullptr, server->open_session());
    // The reply may arrive after handle_frame has returned, so this polls once a millisecond for
    // about a minute before giving up.
    for (int i = 0; i < 60000 && sink->frames().empty(); ++i) std::this_thread::sleep_for(1ms);
    auto frames = sink->frames();
    // A wrong number of replies or a wrong id yields a value that no test expects, so the caller's
    // comparison fails and prints what came instead.
    if (frames.size() != 1) return cbor::Value::text("no single reply");
    const auto* ack = frames[0].find("ack");
    if (ack == nullptr || ack->as_integer() != static_cast<int64_t>(id)) return frames[0];
    return *frames[0].find("data");
  }
  std::shared_ptr<sdk::RpcServer> server = sdk::RpcServer::create();
  SignalBus bus;
  uint64_t id = 0;
};

TEST_F(SyncStoppedMethod, AnswersTheLatestStoppedListEmptyBeforeTheFirst) {
  EXPECT_EQ(call(), cbor::Value::array());
  const auto stopped = report(std::nullopt);
  emit_sync_stopped(bus, {stopped});
  EXPECT_EQ(call(), wiring_array({expected_map(stopped, false)}));
  emit_sync_stopped(bus, {});  // the last tree resumed
  EXPECT_EQ(call(), cbor::Value::array());
}

TEST_F(SyncStoppedMethod, KeepsAnyShapeAnotherComponentEmitsAndIgnoresBareSignals) {
  // The first argument is kept as it is, whether a map or an integer, and "extra" is left out.
  for (const auto& value : {map_of({{"a", cbor::Value::integer(1)}}), cbor::Value::integer(7)}) {
    bus.emit("sync.stopped", {value, cbor::Value::text("extra")});
    EXPECT_EQ(call(), value);
  }
  bus.emit("sync.stopped", {});  // no argument: the cell keeps its value
  // Another signal name does not touch the stored value, so the 7 from the loop's last round
  // remains.
  bus.emit("sync.error", {cbor::Value::integer(9)});
  EXPECT_EQ(call(), cbor::Value::integer(7));
}

// An engine with one session whose peer never answers: every pull run
// fails at once and is counted.
class TriggerPull : public ::testing::Test {
 protected:
  class DeadSink final : public sdk::FrameSink {
   public:
    Result<void, sdk::SdkError> send(const cbor::Value&) override {
      return err(sdk::SdkError::disconnected());
    }
  };
  void SetUp() override {
    auto dir = std::filesystem::temp_directory_path() /
               ("velk-wiring-" + std::to_string(::getpid()));
    // A directory left by an earlier process with the same id would hold an old database, so it is
    // cleared first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto conn = document::sqlite::open_plain_ds(dir / "ds.db").value();
    auto store = std::make_shared<document::DocumentStore>(
        std::make_shared<document::sqlite::SqlitePersistence>(conn));
    sdk::SyncEngineOptions options;
    options.runtime = &runtime;
    // Names no roots. A run still ends in on_pulled, which is what this fixture counts.
    options.roots = [](const Bytes&) { return std::vector<document::Hash>{}; };
    options.on_pulled = [this](bool) {
      // The count is changed under the same lock the waiter uses, so a run that ends between its
      // check and its sleep is not missed.
      std::lock_guard lock(mutex);
      ++runs;
      cv.notify_all();
    };
    engine = sdk::SyncEngine::create(store, options);
    sdk::PeerAddress peer{uid, Bytes(32, 0x02), Bytes(32, 0x03), Bytes(32, 0x04), "notes", true};
    engine->open_session(uid, sdk::PeerClient::create(
                                   sdk::RpcClient::create(std::make_shared<DeadSink>()), peer));
    // Opening a session starts a pull by itself. Waiting for it here lets a test count from
    // exactly one run.
    EXPECT_TRUE(wait_runs(1));
    bus.add_listener([this](std::string_view name, std::span<const cbor::Value> args) {
      on_sync_trigger_pull(*engine, name, args);
    });
  }
  bool wait_runs(int n) {
    std::unique_lock lock(mutex);
    // The condition is checked before sleeping, so runs that ended earlier count too. After 60
    // seconds without enough runs it returns false.
    return cv.wait_for(lock, 60s, [&] { return runs >= n; });
  }
  int run_count() {
    std::lock_guard lock(mutex);
    return runs;
  }
  // Names both the engine's session and the pull trigger; the two must be the same bytes for a
  // pull to start.
  Bytes uid = Bytes(32, 0x01);
  sdk::Executor runtime{2, 200ms};
  std::shared_ptr<sdk::SyncEngine> engine;
  SignalBus bus;
  std::mutex mutex;
  std::condition_variable cv;
  int runs = 0;
};

TEST_F(TriggerPull, OnlyAByteStringFirstArgumentOfTheRightNamePulls) {
  ::testing::internal::CaptureStderr();
  // Each of these four signals misses one condition: text in place of bytes, no argument, an
  // identity without a session, and another signal name.
  bus.emit("sync.trigger_pull", {cbor::Value::text("01")});
  bus.emit("sync.trigger_pull", {});
  bus.emit("sync.trigger_pull", {cbor::Value::bytes(Bytes(32, 0x09))});  // no session of it
  bus.emit("sync.pull", {cbor::Value::bytes(uid)});
  // A pull that should not happen can only be watched for, so this gives a wrong one time to be
  // counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(run_count(), 1);
  bus.emit("sync.trigger_pull", {cbor::Value::bytes(uid), cbor::Value::text("ignored")});
  EXPECT_TRUE(wait_runs(2));
  ::testing::internal::GetCapturedStderr();
}

TEST(SyncWiringStart, WithoutACoreLinkSyncDoesNotStart) {
  AppServices services;
  SignalBus bus;
  // A default AppServices has no kernel link, and start_sync then returns an empty result.
  EXPECT_FALSE(start_sync(services, bus, "dashboard", sdk::SyncOptions{}));
  bus.emit("sync.trigger_pull", {cbor::Value::bytes(Bytes(32, 1))});  // reaches nobody
}

TEST(SyncWiringStart, DefaultsReportOnTheBusOwnCallbacksStayUnbridged) {
  sdk::Executor runtime{2, 200ms};
  AppServices services;
  services.kernel = std::make_shared<KernelLink>(nullptr);  // a link with no app yet
  SignalBus bus;
  HeardSignals heard;
  heard.listen(bus);

  sdk::SyncOptions defaults;
  defaults.runtime = &runtime;
  // No callbacks were set in these options, so start_sync supplies ones that emit on the bus.
  auto runner = start_sync(services, bus, "dashboard", std::move(defaults));
  ASSERT_TRUE(runner);
  const auto stopped = report(std::nullopt);
  runner->engine->report_stopped(stopped);
  // Records the stopped tree without a signal of its own: the three calls together give one
  // "sync.error" and one "sync.stopped".
  runner->engine->update_stopped(stopped.luid, stopped.root, stopped.peer, stopped);
  runner->engine->publish_stopped();  // as a pull run does at its end
  ASSERT_EQ(heard.named("sync.error").size(), 1u);
  EXPECT_EQ(heard.named("sync.error")[0].second[0], expected_map(stopped, true));
  ASSERT_EQ(heard.named("sync.stopped").size(), 1u);
  EXPECT_EQ(heard.named("sync.stopped")[0].second[0], wiring_array({expected_map(stopped, false)}));
  // Asks the first runner's threads to end and waits for them before a second one starts on the
  // same runtime.
  runner->threads->request_stop();
  EXPECT_TRUE(runner->threads->wait_ended(60s));

  int own = 0;
  sdk::SyncOptions custom;
  custom.runtime = &runtime;
  // Both callbacks add to one counter held by reference, which is declared before the runner and
  // so outlives it.
  custom.on_error = [&own](SyncStopReport) { ++own; };
  custom.on_stopped = [&own](std::vector<SyncStopReport>) { ++own; };
  auto second = start_sync(services, bus, "dashboard", std::move(custom));
  ASSERT_TRUE(second);
  second->engine->report_stopped(stopped);
  second->engine->update_stopped(stopped.luid, stopped.root, stopped.peer, stopped);
  second->engine->publish_stopped();
  // One error and one stopped list make 2. The bus counts stay at 1 from the first runner, so
  // custom callbacks take the place of the bus ones.
  EXPECT_EQ(own, 2);
  EXPECT_EQ(heard.named("sync.error").size(), 1u);
  EXPECT_EQ(heard.named("sync.stopped").size(), 1u);
  second->threads->request_stop();
  EXPECT_TRUE(second->threads->wait_ended(60s));
}

}  // namespace
}  // namespace velk::app_base
