// A tray host on a test's session bus: owns org.kde.StatusNotifierWatcher
// and takes every icon that registers, as a desktop's panel would. Runs its
// own main loop on a thread; destroying it leaves the bus (the host
// vanishes, as when a panel quits).
#pragma once

#include <string>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace velk::shell::testing {

class FakeTrayHost {
 public:
  // Connects to the bus at `bus_address` and owns the watcher's name; true
  // from owns_name() once the bus has granted it.
  explicit FakeTrayHost(const std::string& bus_address);
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  bool wait_owned();
  // The bus names of the items registered so far.
  std::string registered();

 private:
  struct State;
  State* state_;
  std::thread loop_;
};

}  // namespace velk::shell::testing
