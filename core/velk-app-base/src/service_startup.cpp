/*
 * Starts the services an app runs on and connects them to the core, either on a thread inside this
 * process or over a socket. start_services prepares the state folder, checks for secrets and picks
 * the mode; both modes make a link first and then meet in finish_services, which opens the
 * database and fills in the rest. Errors travel up as text, and run_setup turns a failed start
 * into a logged message and the end of the process. The order matters in embedded mode: working
 * directory, folder lock, core thread, descriptor, connection, database.
 */
#include "velk/app_base/service_startup.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <span>
#include <string_view>
#include <thread>
#include <filesystem>
#include <system_error>
#include <utility>

#include "velk/app_base/app_databases.h"
#include "velk/app_base/log_facade.h"
#include "velk/core/app/app_transports.h"
#include "velk/core/core.h"
#include "velk/core/state_lock.h"
#include "velk/keyslots/sealed.h"
#include "velk/keyslots/secret_bytes.h"
#include "velk/sdk/app.h"

namespace velk::app_base {

namespace {

// Linux keeps 15 bytes of a thread's name.
constexpr std::size_t kThreadNameLimit = 15;

// ds.db's key from the vault's master key; the caller wipes it.
document::DatabaseKey derive_ds_key(const keyslots::AppSecrets& secrets) {
  keyslots::Key32 derived = keyslots::derive_key(secrets.master().span(), kDsKeyLabel);
  document::DatabaseKey key{};
  // The length comes from the target, so DatabaseKey must not be longer than the derived key.
  std::copy(derived.data(), derived.data() + key.size(), key.begin());
  return key;
}

// Opens ds.db with the "ds" key and completes the services; the key is
// wiped whatever the outcome.
Result<SharedAppServices, std::string> finish_services(const ServiceOptions& options,
                                                       std::shared_ptr<KernelLink> link,
                                                       sdk::Executor& runtime) {
  std::optional<document::DatabaseKey> key = derive_ds_key(*options.secrets);
  auto opened = open_ds(options.state_dir, options.renderer, link, key, runtime);
  // Comes before the check of `opened`, so that a failed open does not leave the key behind.
  keyslots::wipe(std::as_writable_bytes(std::span(*key)));
  if (!opened) return opened;
  auto services = std::move(opened).value();
  // The link and the secrets are set only now; until then the services that open_ds returned are
  // incomplete.
  services->kernel = std::move(link);
  services->secrets = options.secrets;
  return services;
}

sdk::ConnectOptions connect_options(const ServiceOptions& options, std::vector<std::string> protocols,
                                    bool admin) {
  sdk::ConnectOptions connect;
  // Both modes identify themselves with the same secrets.
  connect.credential = options.secrets;
  connect.protocols = std::move(protocols);
  connect.admin = admin;
  return connect;
}

Result<SharedAppServices, std::string> start_embedded(const ServiceOptions& options, const Embedded& mode,
                                                      sdk::Executor& runtime, const KernelEntry& entry) {
  const std::string dir = options.state_dir.string();
  // The core keeps its own files in its working directory.
  if (dir.find('\0') != std::string::npos) {
    // chdir takes a C string, which ends at the first NUL, so the process would enter a shorter
    // path than the one named.
    return err(fmt::format("chdir {}: file name contained an unexpected NUL byte", dir));
  }
  // This changes the directory of the whole process, so it has to happen before the core's thread
  // starts to use its files.
  if (::chdir(dir.c_str()) != 0) return err(fmt::format("chdir {}: {}", dir, std::strerror(errno)));
  // Taken here, on the caller's thread, so that a folder held by another
  // core is a start failure the program can show; the core's own attempt
  // on its thread then finds the lock already held by this process.
  if (std::string refusal; !velk_state_folder_lock(&refusal)) return err(refusal);

  auto thread = spawn_kernel(build_kernel_argv(options.name, mode.args));
  if (!thread) return err(fmt::format("spawn kernel: {}", thread.error().message()));
  // Nothing joins the core: it runs until the process ends.
  ::pthread_detach(thread.value());

  // The core's thread is still starting, so its end of the link is polled for until the deadline.
  auto fd = wait_inproc_fd(kKernelSlotIndex, kSlotWaitDeadline, entry.inproc_fd, *entry.clock);
  if (!fd) return err(std::move(fd).error());
  std::fprintf(stderr, "velk-app-base: kernel inproc fd = %d\n", fd.value());

  const auto wrap = [](const std::string& text) { return fmt::format("services init: services: {}", text); };
  // The embedded core is always asked for admin rights.
  auto app = sdk::App::connect_fd(fd.value(), options.name, connect_options(options, mode.protocols, true),
                                  embedded_core_socket(mode.args));
  if (!app) return err(wrap(fmt::format("connect to kernel via inproc: {}", app.error().message())));
  auto link = std::make_shared<KernelLink>(std::move(app).value());

  auto services = finish_services(options, std::move(link), runtime);
  // The same prefix as for a failed connection, so both read as a failure to set up the services.
  if (!services) return err(wrap(services.error()));
  std::fprintf(stderr, "velk-app-base: services initialised (embedded)\n");
  return services;
}

Result<SharedAppServices, std::string> start_socket_client(const ServiceOptions& options,
                                                           const SocketClient& mode, sdk::Executor& runtime,
                                                           const KernelEntry& entry) {
  std::fprintf(stderr, "velk-app-base: connecting to kernel at %s (admin=%s)\n", mode.socket.c_str(),
               mode.admin ? "true" : "false");
  // Shared by two sides: the status callback writes the login state into the cell, and the
  // services hand the same cell to their users.
  auto cell = std::make_shared<LoginCell>();
  auto connect = connect_options(options, mode.protocols, mode.admin);
  connect.on_status = std::make_shared<sdk::StatusCallback>(login_status_callback(options.name, cell));
  connect.clock = entry.clock;
  // Derived from the same credential the connection presents, so the id and the login belong
  // together.
  const sdk::Key32Bytes app_id = sdk::app_id_of(connect.credential);

  // The link starts on a placeholder whose peer is closed at once: its
  // reader meets the end of the stream and dials the socket in the
  // background, so start-up does not wait for the core.
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::fprintf(stderr, "[fatal] socketpair for placeholder transport: %s\n", std::strerror(errno));
    exit_now(kSetupFailureStatus);
  }
  ::close(pair[1]);
  // Holds a copy of the connect options for dialling later, so they must be complete by this line,
  // status callback and clock included.
  sdk::ReconnectSpec spec{connect, mode.socket.string(), options.name};
  auto app = sdk::App::start(pair[0], std::move(spec), app_id, entry.clock);
  if (!app) {
    std::fprintf(stderr, "[fatal] placeholder stream setup is infallible: %s\n", app.error().message().c_str());
    exit_now(kSetupFailureStatus);
  }
  auto link = std::make_shared<KernelLink>(std::move(app).value());

  auto services = finish_services(options, std::move(link), runtime);
  if (!services) return err(fmt::format("services init (unix): services: {}", services.error()));
  // Reports may already have arrived by now; the cell has kept the latest state, and a new
  // listener is told it at once.
  services.value()->login = std::move(cell);
  std::fprintf(stderr, "velk-app-base: services initialised (socket-client)\n");
  return services;
}

void* kernel_thread_main(void* raw) {
  // Takes over the vector that spawn_kernel allocated, so it is freed however this function ends.
  std::unique_ptr<std::vector<std::string>> argv(static_cast<std::vector<std::string>*>(raw));
  // Linux refuses a longer name outright and does not shorten it, so it is cut here.
  const std::string name = std::string(kKernelThreadName).substr(0, kThreadNameLimit);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  // An exception that leaves a thread's start function ends the whole process, so standard ones
  // are reported here and only this thread stops.
  try {
    run_core_with_argv(*argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kKernelThreadName, e.what());
  }
  return nullptr;
}

}  // namespace

// The real descriptor lookup and system clock. A caller of start_services can pass another entry
// to replace both.
KernelEntry default_kernel_entry() { return KernelEntry{velk_inproc_app_fd, sdk::system_clock()}; }

Result<SharedAppServices, std::string> start_services(ServiceOptions options, sdk::Executor& runtime,
                                                      const KernelEntry& entry) {
  std::error_code ec;
  // A folder that already exists is not an error, so a restart passes through here unchanged.
  std::filesystem::create_directories(options.state_dir, ec);
  if (ec) return err(fmt::format("create state dir {}: {}", options.state_dir.string(), ec.message()));
  // Without a vault there is neither a credential for the link nor a key
  // for ds.db; refuse before any thread starts.
  if (!options.secrets) return err(std::string("services: no app secrets"));
  std::fprintf(stderr, "velk-app-base: state dir = %s\n", options.state_dir.c_str());

  // The options hold one of two modes; whatever is not Embedded is taken as SocketClient below.
  if (const auto* embedded = std::get_if<Embedded>(&options.kernel)) {
    return start_embedded(options, *embedded, runtime, entry);
  }
  return start_socket_client(options, std::get<SocketClient>(options.kernel), runtime, entry);
}

std::vector<std::string> build_kernel_argv(const std::string& name,
                                           const std::optional<std::vector<std::string>>& args) {
  // The name takes the place of the program name, argv[0].
  std::vector<std::string> argv{name};
  // Given arguments replace the defaults and are not added to them. An empty list counts as given:
  // for "app" it yields just {"app"}, while no list yields {"app", "-t", "inproc", "-b", "-l"}.
  if (args) {
    argv.insert(argv.end(), args->begin(), args->end());
  } else {
    argv.insert(argv.end(), {"-t", "inproc", "-b", "-l"});
  }
  return argv;
}

std::optional<std::string> embedded_core_socket(const std::optional<std::vector<std::string>>& args) {
  constexpr std::string_view kUnix = "unix:";
  std::optional<std::string> socket;
  if (!args) return socket;
  // Starts at 1 so that a previous element exists. The loop does not stop at a match, so the last
  // one wins: {"-t", "unix:/a", "-t", "unix:/b"} gives "/b". A bare "unix:" with no path is passed
  // over.
  for (std::size_t i = 1; i < args->size(); ++i) {
    const std::string& spec = (*args)[i];
    if ((*args)[i - 1] == "-t" && spec.starts_with(kUnix) && spec.size() > kUnix.size()) {
      socket = spec.substr(kUnix.size());
    }
  }
  return socket;
}

Result<pthread_t, std::error_code> spawn_kernel(std::vector<std::string> argv) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return err(std::error_code(rc, std::generic_category()));
  int rc = ::pthread_attr_setstacksize(&attr, kKernelStackSize);
  pthread_t thread{};
  // Allocated on the heap because the new thread may read it after this function has returned.
  // Once pthread_create succeeds, the thread owns it.
  auto* owned = new std::vector<std::string>(std::move(argv));
  // Skipped if the stack size was refused; that error then takes the same path as a failed
  // creation.
  if (rc == 0) rc = ::pthread_create(&thread, &attr, kernel_thread_main, owned);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was started, so ownership never passed on and the vector is freed here.
    delete owned;
    return err(std::error_code(rc, std::generic_category()));
  }
  return thread;
}

int32_t run_core_with_argv(const std::vector<std::string>& argv) {
  std::vector<std::string> strings;
  strings.reserve(argv.size());
  for (const auto& element : argv) {
    // The core reads C strings, so an argument would be cut at an inner NUL without notice.
    if (element.find('\0') != std::string::npos) panic("argv element contains NUL");
    strings.push_back(element);
  }
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  // Pointers are taken only once all strings are in place, since growing the vector could move
  // them. `strings` must then stay untouched until the core returns.
  for (auto& s : strings) pointers.push_back(s.data());
  // By C convention argv ends with a null pointer, which argc does not count.
  pointers.push_back(nullptr);
  return velk_core_main(static_cast<int>(strings.size()), pointers.data());
}

Result<int, std::string> wait_inproc_fd(int index, std::chrono::milliseconds timeout,
                                        const std::function<int(int)>& probe, sdk::Clock& clock) {
  // The time comes from the clock passed in, the same one that sleeps below, so both follow one
  // source.
  const auto deadline = clock.now() + timeout;
  for (;;) {
    const int fd = probe(index);
    // Zero is a valid descriptor; only negative values mean not ready yet.
    if (fd >= 0) return fd;
    // Checked after the probe, so even a zero timeout probes at least once. The wait can run past
    // the deadline by about one poll interval.
    if (clock.now() > deadline) return err(fmt::format("kernel inproc fd {} never became available", index));
    clock.sleep_for(kSlotPollInterval);
  }
}

// Returns only if the setup succeeded; otherwise it reports the error and ends the process.
void run_setup(const std::string& name, const std::function<Result<void, std::string>()>& setup_app,
               const std::function<void(const std::string&)>& explain) {
  auto done = setup_app();
  if (done) return;
  // Written to stderr first, so the reason is visible even when no log output is installed.
  std::fprintf(stderr, "[fatal] %s failed to start: %s\n", name.c_str(), done.error().c_str());
  if (log_enabled(LogLevel::Error)) {
    log_record(LogLevel::Error, "velk_app_base",
               fmt::format("[fatal] {} failed to start: {}", name, done.error()));
  }
  // exit_now skips the normal clean-up, so buffered records would be lost without this flush.
  log_flush();
  std::fflush(stderr);
  // Runs after the logs are flushed, so the error is on record however long the explanation takes.
  // The function may be empty.
  if (explain) explain(done.error());
  exit_now(kSetupFailureStatus);
}

// Ends the process without running exit handlers or static destructors, so threads still at work
// do not meet destroyed objects. That also skips the usual flush of streams, hence the explicit
// one for stderr.
void exit_now(int32_t status) {
  std::fflush(stderr);
  ::_exit(status);
}

// Built on first use and shared from then on; the language makes that first construction
// thread-safe. The size is at least 2, which also covers hardware_concurrency() returning 0 when
// the count is unknown.
sdk::Executor& app_runtime() {
  // Never destroyed: tasks and blocking jobs may run until the process ends.
  static sdk::Executor* runtime = new sdk::Executor(std::max(2u, std::thread::hardware_concurrency()));
  return *runtime;
}

}  // namespace velk::app_base
