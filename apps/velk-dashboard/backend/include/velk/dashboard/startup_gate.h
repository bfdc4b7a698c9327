// Holds the page's requests while the backend starts behind a window that
// already shows, so that none meets an operation that is not registered
// yet. The health stream ("signals") passes at once: the start-up screen
// shows what start-up waits for. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "velk/dashboard/shell_seam.h"

namespace velk::dashboard {

class StartupGate {
 public:
  using Pass = std::function<void(ShellInvocation)>;

  // Hands `invocation` to `pass` now, or keeps it until open() when start-up
  // is still under way and it is not a "signals" request.
  void send(ShellInvocation invocation, const Pass& pass);
  // Hands every kept invocation to `pass`, in the order they came; later
  // ones go straight through.
  void open(const Pass& pass);

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::vector<ShellInvocation> held_;
};

}  // namespace velk::dashboard
