/*
 * Connects an application to the core over a Unix socket, logs it in and keeps a reader thread
 * going until the App is destroyed. Both public entry points end in connect_with_credential, which
 * settles the credential and authenticates on the bare descriptor before start builds the client,
 * event channel and thread around it. Those two steps own the descriptor they are given and close
 * it when they fail. In a running App the writer, the reader and the shutdown handle each have
 * their own descriptor of the one socket.
 */
#include "velk/sdk/app.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "connection.h"

namespace velk::sdk {

ShutdownHandle::~ShutdownHandle() {
  auto fd = fd_.lock();
  if (fd && **fd >= 0) ::close(**fd);
}

// Takes ownership of `new_fd`: it replaces the held descriptor, or is closed at once when the lock
// cannot be had.
void ShutdownHandle::swap_in(int new_fd) {
  auto fd = fd_.lock();
  if (!fd) {
    ::close(new_fd);
    return;
  }
  if (**fd >= 0) ::close(**fd);
  **fd = new_fd;
}

void ShutdownHandle::shutdown_both() {
  auto fd = fd_.lock();
  // A shutdown acts on the socket itself, so a read blocked on a duplicate descriptor ends too;
  // closing this one would not end it.
  if (fd && **fd >= 0) ::shutdown(**fd, SHUT_RDWR);
}

Result<std::unique_ptr<App>, SdkError> App::connect_fd(int fd, const std::string& app_name,
                                                        ConnectOptions options,
                                                        std::optional<std::string> core_socket) {
  // Works on a duplicate, so the caller's descriptor stays open and stays the caller's.
  const int own = dup_cloexec(fd);
  if (own < 0) return err(SdkError::io_errno(errno));
  std::optional<ReconnectSpec> spec;
  if (core_socket) spec = ReconnectSpec{options, std::move(*core_socket), app_name};
  return connect_with_credential(own, app_name, std::move(options), std::move(spec));
}

Result<std::unique_ptr<App>, SdkError> App::connect_socket(const std::string& path,
                                                            const std::string& app_name,
                                                            ConnectOptions options) {
  const int fd = connect_unix(path);
  if (fd < 0) return err(SdkError::io_errno(errno != 0 ? errno : ECONNREFUSED));
  ReconnectSpec spec{options, path, app_name};
  return connect_with_credential(fd, app_name, std::move(options), std::move(spec));
}

Result<std::unique_ptr<App>, SdkError> App::connect_with_credential(int fd, const std::string& app_name,
                                                                     ConnectOptions options,
                                                                     std::optional<ReconnectSpec> spec) {
  auto resolved = keyslots::AppVault::open_or_create(std::move(options.credential), app_name);
  if (!resolved) {
    ::close(fd);
    return err(SdkError::credential(resolved.error()));
  }
  options.credential = std::move(resolved).value();
  // The spec copied the options before the credential was settled; without this a reconnect would
  // start from the unresolved one.
  if (spec) spec->options.credential = options.credential;
  auto login = authenticate_with_core(fd, app_name, options);
  if (!login) {
    ::close(fd);
    return err(std::move(login).error());
  }
  return start(fd, std::move(spec), app_id_of(options.credential), options.clock);
}

Result<std::unique_ptr<App>, SdkError> App::start(int fd, std::optional<ReconnectSpec> spec,
                                                  const Key32Bytes& app_id, std::shared_ptr<Clock> clock) {
  const int reader_fd = dup_cloexec(fd);
  const int wake_fd = reader_fd >= 0 ? dup_cloexec(fd) : -1;
  if (reader_fd < 0 || wake_fd < 0) {
    // Read errno before the closes below, which may overwrite it.
    const auto e = SdkError::io_errno(errno);
    if (reader_fd >= 0) ::close(reader_fd);
    ::close(fd);
    return err(e);
  }
  std::unique_ptr<App> app(new App());
  app->app_id_ = app_id;
  auto writer = std::make_shared<FrameWriter>(fd);
  app->client_ = RpcClient::create_for_writer(std::move(writer), std::move(clock));
  app->shutdown_ = std::make_shared<ShutdownHandle>(wake_fd);
  app->stop_ = std::make_shared<std::atomic<bool>>(false);
  app->events_ = std::make_shared<EventChannel>();
  auto connection = std::make_shared<Connection>(app->events_, std::move(spec), app->client_, app->shutdown_,
                                                 app->stop_, reader_fd);
  try {
    // The lambda's shared_ptr keeps the Connection alive for as long as the thread runs.
    app->reader_ = std::thread([connection] { connection->run(); });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  return app;
}

App::~App() {
  // The flag is set before the socket is shut down, so a reader woken by the shutdown finds it
  // set. The join comes last, as it would otherwise wait on a reader still blocked.
  stop_->store(true);
  shutdown_->shutdown_both();
  client_->drop_pending();
  events_->close_receiver();
  if (reader_.joinable()) reader_.join();
}

// Blocks its thread until the subscription ends; returns at once when it cannot be opened.
void watch_peer_signals(const std::string& route, const std::shared_ptr<RpcClient>& client,
                        const std::function<void(const std::string&)>& spawn_pull) {
  auto sub = client->subscribe("signals", cbor::Value::array());
  if (!sub) return;
  while (auto item = sub->next()) {
    // An item that is not an array starting with text is skipped and the subscription goes on.
    if (!item->is_array() || item->as_array().empty() || !item->as_array().front().is_text()) continue;
    const std::string& name = item->as_array().front().as_text();
    // The peer answers "ok" once the subscription is open. A change it made
    // after the pull the link started with but before then was signalled to
    // nobody, so one more pull from here on leaves none behind.
    if (name == "document.changed" || name == "ok") spawn_pull(route);
  }
}

}  // namespace velk::sdk
