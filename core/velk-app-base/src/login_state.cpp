/*
 * Keeps the current login state and tells listeners when it changes. The callback from
 * login_status_callback turns handshake reports into states and stores them in a shared LoginCell,
 * where set() calls the listeners and get() reads the latest value.
 */
#include "velk/app_base/login_state.h"

#include <cstdio>

namespace velk::app_base {

std::string_view LoginState::name() const {
  switch (kind) {
    case Kind::Normal: return "normal";
    case Kind::Pending: return "pending";
    case Kind::Denied: return "denied";
    case Kind::CoreKeyChanged: return "coreKeyChanged";
  }
  return "normal";
}

void LoginCell::set(LoginState next) {
  auto guard = inner_.lock();
  if (!guard) return;
  auto& inner = *guard.value();
  // Repeated reports of the same state do not reach the listeners.
  if (inner.state == next) return;
  inner.state = std::move(next);
  // A listener that throws leaves the cell poisoned: later updates are dropped.
  for (const auto& listener : inner.listeners) listener(inner.state);
}

bool LoginCell::listen(Listener listener) {
  auto guard = inner_.lock();
  if (!guard) return false;
  auto& inner = *guard.value();
  // The listener hears the current state before it is added, under the same lock, so no change can
  // slip in between.
  listener(inner.state);
  inner.listeners.push_back(std::move(listener));
  return true;
}

std::optional<LoginState> LoginCell::get() {
  auto guard = inner_.lock();
  // Empty means the cell could not be locked, not that no state was set.
  if (!guard) return std::nullopt;
  return guard.value()->state;
}

// The callback shares ownership of the cell, so it may outlive whoever created it.
sdk::StatusCallback login_status_callback(std::string name, std::shared_ptr<LoginCell> cell) {
  return [name = std::move(name), cell = std::move(cell)](const sdk::HandshakeStatus& status) {
    using Kind = sdk::HandshakeStatus::Kind;
    switch (status.kind) {
      case Kind::Approved:
        cell->set(LoginState::normal());
        return;
      case Kind::Pending:
        std::fprintf(stderr, "[velk] %s: waiting for approval in the Velk dashboard\n", name.c_str());
        cell->set(LoginState::pending());
        return;
      case Kind::Denied:
        cell->set(LoginState::denied(status.reason));
        return;
      case Kind::CoreKeyChanged:
        cell->set(LoginState::core_key_changed());
        return;
    }
  };
}

}  // namespace velk::app_base
