// Start-up behind a window that already shows: the health the page's
// start-up screen shows, and the page's requests held until the backend is
// up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor_text.h"
#include "velk/cbor/codec.h"
#include "velk/dashboard/backend_health.h"
#include "velk/dashboard/core_ports.h"
#include "velk/dashboard/startup_gate.h"

namespace velk::dashboard {
namespace {

using Stage = BackendHealth::Stage;

// Gives "-" both when the key is missing and when its value is not text, so a check against "-"
// means the report has no such text, which an empty string would not tell apart.
std::string text_of(const cbor::Value& report, const char* key) {
  const cbor::Value* v = report.find(key);
  return v != nullptr && v->is_text() ? v->as_text() : std::string("-");
}

// Collects the reports sent out as signals, in order; reports fetched with report_for_new_stream()
// are not recorded here.
struct Emitted {
  std::vector<cbor::Value> reports;
};

// The listener holds a reference to `emitted`, so that object must outlive the returned health;
// the tests declare it first for this reason. Signals with another name or without arguments are
// ignored.
BackendHealth watched_health(Emitted& emitted) {
  app_base::SignalBus bus;
  bus.add_listener([&emitted](std::string_view name, std::span<const cbor::Value> args) {
    if (name == "backend.health" && !args.empty()) emitted.reports.push_back(args[0]);
  });
  return BackendHealth(bus, Stage::kStarting);
}

TEST(BackendHealthTest, StagesReachOpenStreamsAndNewOnes) {
  Emitted emitted;
  BackendHealth health = watched_health(emitted);
  EXPECT_EQ(text_of(health.report_for_new_stream(), "status"), "starting");
  health.set(Stage::kWaitingForKeyring);
  health.set(Stage::kWaitingForKeyring);  // no change, nothing emitted
  const cbor::Value waiting = health.report_for_new_stream();
  EXPECT_EQ(text_of(waiting, "message"), kWaitingForKeyring);
  EXPECT_EQ(text_of(waiting, "status"), "starting");
  health.set(Stage::kReady);
  // One report for the keyring stage and one for ready: the initial kStarting is never emitted,
  // and the repeated set() adds nothing.
  ASSERT_EQ(emitted.reports.size(), 2u);
  EXPECT_EQ(emitted.reports[0], waiting);
  // The report the page has always waited for, exactly.
  EXPECT_EQ(emitted.reports[1], cbor::Value::map({{testing::t("status"), testing::t("ready")},
                                                  {testing::t("message"), testing::t("Ready")},
                                                  {testing::t("db"), testing::t("ready")},
                                                  {testing::t("velk"), testing::t("ready")},
                                                  {testing::t("store"), testing::t("ready")},
                                                  {testing::t("webserver"), testing::t("ready")}}));
  EXPECT_EQ(health.report_for_new_stream(), emitted.reports[1]);
}

// A notice (the key file, ports taken elsewhere, or both) is said once: by
// the ready signal when a stream was open to hear it, else by the first
// stream opened afterwards.
TEST(BackendHealthTest, NoticesAreSaidOnce) {
  const std::string ports = core_ports_notice(CorePorts{}, {40001, 6882});
  const struct {
    const char* what;
    bool key_file, ports_moved;
    // With both notices, the texts are joined by one space in the order they were noted, key file
    // first.
    std::string said;
  } cases[] = {
      {"key file", true, false, kKeyFileNotice},
      {"ports", false, true, ports},
      {"both", true, true, std::string(kKeyFileNotice) + " " + ports},
  };
  // Three cases with and without an early stream give six runs, each with a fresh health because a
  // notice is used up once told.
  for (const auto& c : cases) for (bool stream_open_before : {true, false}) {
    SCOPED_TRACE(std::string(c.what) + (stream_open_before ? ", stream open before ready" : ", no stream before ready"));
    Emitted emitted;
    BackendHealth health = watched_health(emitted);
    // The report itself is not needed; asking for it is what counts as a stream being open before
    // ready.
    if (stream_open_before) (void)health.report_for_new_stream();
    if (c.key_file) health.note_key_file_fallback();
    if (c.ports_moved) health.note(ports);
    health.set(Stage::kReady);
    const cbor::Value first = health.report_for_new_stream();
    const cbor::Value second = health.report_for_new_stream();
    // Only set() emitted: noting a notice sends no report of its own.
    ASSERT_EQ(emitted.reports.size(), 1u);
    // With an early stream the ready signal carries the notice and `first` has none; without one
    // it is the other way round. `second` is quiet in both.
    const cbor::Value& telling = stream_open_before ? emitted.reports[0] : first;
    const cbor::Value& quiet = stream_open_before ? first : emitted.reports[0];
    EXPECT_EQ(text_of(telling, "notice"), c.said);
    EXPECT_EQ(text_of(telling, "status"), "ready");
    EXPECT_EQ(text_of(quiet, "notice"), "-");
    EXPECT_EQ(text_of(second, "notice"), "-");
  }
}

// Builds a request whose resolve appends its op to `passed`, so that list shows which requests
// went through and in what order. `passed` must outlive any request still held.
ShellInvocation frame_for(const std::string& op, std::vector<std::string>& passed) {
  cbor::Value frame = cbor::Value::map({{testing::t("op"), cbor::Value::text(op)}, {testing::t("id"), cbor::Value::integer(1)}});
  ShellInvocation inv;
  inv.command = "rpc_send";
  inv.body = cbor::encode(frame).value();
  inv.resolve = [&passed, op](nlohmann::json) { passed.push_back(op); };
  return inv;
}

TEST(StartupGateTest, HoldsAllButTheHealthStreamUntilOpenThenKeepsOrder) {
  StartupGate gate;
  std::vector<std::string> passed;
  // Resolves at once, so an op is recorded at the moment the gate lets it through.
  const StartupGate::Pass pass = [](ShellInvocation inv) { inv.resolve(nullptr); };
  gate.send(frame_for("identity.list", passed), pass);
  gate.send(frame_for("signals", passed), pass);
  gate.send(frame_for("core.status", passed), pass);
  ShellInvocation garbled;
  // Not valid CBOR, so no op can be read from it; the gate holds such a request like the others
  // instead of dropping it.
  garbled.body = std::vector<std::uint8_t>{0xff, 0x00};
  garbled.resolve = [&passed](nlohmann::json) { passed.push_back("garbled"); };
  gate.send(std::move(garbled), pass);
  EXPECT_EQ(passed, (std::vector<std::string>{"signals"}));
  gate.open(pass);
  // The held requests follow in the order they were sent, and "signals" is not passed a second
  // time.
  EXPECT_EQ(passed, (std::vector<std::string>{"signals", "identity.list", "core.status", "garbled"}));
  gate.send(frame_for("request.list", passed), pass);
  EXPECT_EQ(passed.back(), "request.list");
}

}  // namespace
}  // namespace velk::dashboard
