// The application's login state at the core, and the cell that holds it with
// the listeners told of every change. The app link's reader thread sets the
// cell (through login_status_callback); the core watch listens to it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/guarded.h"
#include "velk/sdk/hello.h"

namespace velk::app_base {

struct LoginState {
  enum class Kind : uint8_t { Normal, Pending, Denied, CoreKeyChanged };
  Kind kind = Kind::Normal;
  std::string reason;  // Denied only

  static LoginState normal() { return {Kind::Normal, {}}; }
  static LoginState pending() { return {Kind::Pending, {}}; }
  static LoginState denied(std::string reason) { return {Kind::Denied, std::move(reason)}; }
  static LoginState core_key_changed() { return {Kind::CoreKeyChanged, {}}; }

  // "normal", "pending", "denied" or "coreKeyChanged": what the application
  // publishes (never the reason).
  std::string_view name() const;

  bool operator==(const LoginState& other) const {
    return kind == other.kind && (kind != Kind::Denied || reason == other.reason);
  }
};

// The state and its listeners behind one poisoning lock, shared by reference
// counting. Listeners run under the lock, so a listener must never set the
// cell it listens to.
class LoginCell {
 public:
  using Listener = std::function<void(const LoginState&)>;

  // Stores `next` and tells every listener in registration order, unless it
  // equals the stored state. A poisoned cell drops the update silently.
  void set(LoginState next);

  // Under one hold of the lock: calls `listener` with the current state, then
  // appends it. False (nothing called, nothing added) when poisoned.
  bool listen(Listener listener);

  // A copy of the state; none when poisoned.
  std::optional<LoginState> get();

 private:
  struct Inner {
    std::vector<Listener> listeners;
    LoginState state;
  };
  Guarded<Inner> inner_;
};

// The app link's status callback for the SocketClient mode: maps each
// outcome of a login exchange onto the cell. A pending report first writes
// "[velk] {name}: waiting for approval in the Velk dashboard".
sdk::StatusCallback login_status_callback(std::string name, std::shared_ptr<LoginCell> cell);

}  // namespace velk::app_base
