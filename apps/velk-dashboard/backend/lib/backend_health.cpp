#include "velk/dashboard/backend_health.h"

#include <utility>

namespace velk::dashboard {

namespace {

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
  if (with_notice) ready.as_map().emplace_back(cbor::Value::text("notice"), cbor::Value::text(kKeyFileNotice));
  return ready;
}

void BackendHealth::set(Stage stage) {
  cbor::Value changed;
  {
    std::lock_guard lock(mutex_);
    if (stage_ == stage) return;
    stage_ = stage;
    const bool with_notice = stage == Stage::kReady && notice_pending_ && streams_opened_ > 0;
    if (with_notice) notice_pending_ = false;
    changed = report_locked(with_notice);
  }
  bus_.emit("backend.health", {std::move(changed)});
}

void BackendHealth::note_key_file_fallback() {
  std::lock_guard lock(mutex_);
  notice_pending_ = true;
}

cbor::Value BackendHealth::report_for_new_stream() {
  std::lock_guard lock(mutex_);
  ++streams_opened_;
  const bool with_notice = stage_ == Stage::kReady && notice_pending_;
  if (with_notice) notice_pending_ = false;
  return report_locked(with_notice);
}

}  // namespace velk::dashboard
