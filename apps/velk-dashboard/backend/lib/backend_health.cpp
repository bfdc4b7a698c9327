/*
 * Tracks how far start-up has come and tells it as a "backend.health" signal on a stage change and
 * as the report a new stream opens with. Stage, pending notice and stream count share one mutex. A
 * notice travels only in a ready report and is dropped once told.
 */
#include "velk/dashboard/backend_health.h"

#include <utility>

namespace velk::dashboard {

namespace {

// `parts` fills three entries alike; "webserver" reads "ready" at every stage.
cbor::Value report(const char* status, const char* message, const char* parts) {
  cbor::Map m;
  m.emplace_back(cbor::Value::text("status"), cbor::Value::text(status));
  m.emplace_back(cbor::Value::text("message"), cbor::Value::text(message));
  m.emplace_back(cbor::Value::text("db"), cbor::Value::text(parts));
  m.emplace_back(cbor::Value::text("velk"), cbor::Value::text(parts));
  m.emplace_back(cbor::Value::text("store"), cbor::Value::text(parts));
  m.emplace_back(cbor::Value::text("webserver"), cbor::Value::text("ready"));
  return cbor::Value::map(std::move(m));
}

}  // namespace

BackendHealth::BackendHealth(app_base::SignalBus bus, Stage stage) : bus_(std::move(bus)), stage_(stage) {}

cbor::Value BackendHealth::report_locked(bool with_notice) const {
  switch (stage_) {
    case Stage::kStarting:
      return report("starting", "Starting...", "starting");
    case Stage::kWaitingForKeyring:
      return report("starting", kWaitingForKeyring, "waiting");
    case Stage::kReady:
      break;
  }
  cbor::Value ready = report("ready", "Ready", "ready");
  if (with_notice) ready.as_map().emplace_back(cbor::Value::text("notice"), cbor::Value::text(notice_pending_));
  return ready;
}

// Call with mutex_ held. Notes "a" and "b" leave as "a b" in one ready report; the next has no
// notice.
cbor::Value BackendHealth::take_report_locked(bool may_tell) {
  const bool with_notice = may_tell && stage_ == Stage::kReady && !notice_pending_.empty();
  cbor::Value out = report_locked(with_notice);
  if (with_notice) notice_pending_.clear();
  return out;
}

void BackendHealth::set(Stage stage) {
  cbor::Value changed;
  {
    std::lock_guard lock(mutex_);
    if (stage_ == stage) return;
    stage_ = stage;
    // Before the first stream opens, the notice is kept for that stream's report.
    changed = take_report_locked(streams_opened_ > 0);
  }
  // Emitted after unlocking, so a subscriber calling back in cannot deadlock on mutex_.
  bus_.emit("backend.health", {std::move(changed)});
}

// Emits nothing itself.
void BackendHealth::note(std::string notice) {
  std::lock_guard lock(mutex_);
  if (!notice_pending_.empty()) notice_pending_ += ' ';
  notice_pending_ += notice;
}

cbor::Value BackendHealth::report_for_new_stream() {
  std::lock_guard lock(mutex_);
  ++streams_opened_;
  return take_report_locked(true);
}

}  // namespace velk::dashboard
