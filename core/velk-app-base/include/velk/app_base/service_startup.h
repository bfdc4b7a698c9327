// Service start-up: reaching the core (running it on a thread of this
// process, or dialling one that runs elsewhere), the authenticated app link,
// ds.db and the document store over it. Also the process's last-resort exit
// path and its async runtime.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "velk/app_base/service_startup_types.h"
#include "velk/base/result.h"
#include "velk/sdk/clock.h"
#include "velk/sdk/executor.h"

namespace velk::app_base {

inline constexpr const char* kKernelThreadName = "velk-core-kernel";
inline constexpr std::size_t kKernelStackSize = 8 * 1024 * 1024;
inline constexpr int kKernelSlotIndex = 0;
inline constexpr std::chrono::milliseconds kSlotPollInterval{50};
inline constexpr std::chrono::seconds kSlotWaitDeadline{5};
inline constexpr int kSetupFailureStatus = 1;

// What start-up reads of the embedded core; tests replace the slot probe
// and the clock so the slot wait runs in driven time.
struct KernelEntry {
  std::function<int(int)> inproc_fd;  // velk_inproc_app_fd
  std::shared_ptr<sdk::Clock> clock = sdk::system_clock();
};
KernelEntry default_kernel_entry();

// Creates the state directory, reaches the core as `kernel` says, opens the
// app link and ds.db (key derived with "ds"). Blocks the calling thread; the
// database open runs on `runtime`'s blocking pool.
Result<SharedAppServices, std::string> start_services(ServiceOptions options,
                                                      sdk::Executor& runtime,
                                                      const KernelEntry& entry = default_kernel_entry());

// `name` first, then `args`, or "-t" "inproc" "-b" "-l" when absent.
std::vector<std::string> build_kernel_argv(const std::string& name,
                                           const std::optional<std::vector<std::string>>& args);

// The path of the Unix socket that the embedded core serves apps on (the
// last "-t" "unix:<path>" of `args`), or nothing. The in-process slot is made
// once, so the app link reconnects there when it loses that slot.
std::optional<std::string> embedded_core_socket(const std::optional<std::vector<std::string>>& args);

// A joinable thread named "velk-core-kernel" with an 8 MiB stack running
// run_core_with_argv(argv), or the system error. (The kernel's own name for
// the thread is cut to the 15 bytes the platform keeps.)
Result<pthread_t, std::error_code> spawn_kernel(std::vector<std::string> argv);

// velk_core_main over NUL-terminated copies of `argv`. An element holding a
// NUL byte stops the thread ("argv element contains NUL") before the core
// starts.
int32_t run_core_with_argv(const std::vector<std::string>& argv);

// Polls `probe(index)` every 50 ms of `clock` time until it gives a
// descriptor or `timeout` has passed since the first poll: "kernel inproc fd
// {} never became available".
Result<int, std::string> wait_inproc_fd(int index, std::chrono::milliseconds timeout,
                                        const std::function<int(int)>& probe, sdk::Clock& clock);

// Runs the application's set-up; on failure prints "[fatal] {name} failed to
// start: {text}", then hands the text to `explain` when one is given (a
// desktop program shows it to the user; it returns once that is done), and
// ends the process with status 1 without clean-up.
void run_setup(const std::string& name, const std::function<Result<void, std::string>()>& setup_app,
               const std::function<void(const std::string&)>& explain = {});

// Flushes standard error and ends the process at once: no destructors, exit
// handlers or shell shut-down.
[[noreturn]] void exit_now(int32_t status);

// The process-wide async runtime, made on first use (once, even under a
// race) and never torn down.
sdk::Executor& app_runtime();

}  // namespace velk::app_base
