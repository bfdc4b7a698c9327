/*
 * Queues requests that arrive before the gate opens and passes them on in arrival order once it
 * does, while "signals" requests go straight through.
 */
#include "velk/dashboard/startup_gate.h"

#include <cstdint>
#include <utility>
#include <variant>

#include "velk/cbor/codec.h"

namespace velk::dashboard {

namespace {

bool is_signals_request(const ShellInvocation& invocation) {
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&invocation.body);
  if (bytes == nullptr) return false;
  auto frame = cbor::decode(*bytes);
  if (!frame || !frame.value().is_map()) return false;
  const cbor::Value* op = frame.value().find("op");
  return op != nullptr && op->is_text() && op->as_text() == "signals";
}

}  // namespace

void StartupGate::send(ShellInvocation invocation, const Pass& pass) {
  {
    std::lock_guard lock(mutex_);
    if (!open_ && !is_signals_request(invocation)) {
      held_.push_back(std::move(invocation));
      return;
    }
  }
  // Runs outside the lock, so passes may overlap once open.
  pass(std::move(invocation));
}

void StartupGate::open(const Pass& pass) {
  // Held through the whole drain so a concurrent send cannot overtake queued requests; pass must
  // not call back into this gate.
  std::lock_guard lock(mutex_);
  for (auto& invocation : held_) pass(std::move(invocation));
  held_.clear();
  open_ = true;
}

}  // namespace velk::dashboard
