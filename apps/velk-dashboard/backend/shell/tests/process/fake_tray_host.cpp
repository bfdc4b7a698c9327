/*
 * Answers the one D-Bus call a tray icon makes to register, and records its argument. The
 * constructor sets up the connection, object and name on a private main context, then starts the
 * thread that runs its loop. Callbacks run on that thread and reach the test through State: a flag
 * that wait_owned polls and a string that registered copies under the mutex. The destructor stops
 * and joins the thread before it releases anything.
 */
#include "fake_tray_host.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace velk::shell::testing {

namespace {

constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)XML";

}  // namespace

struct FakeTrayHost::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint owner = 0;
  std::atomic<bool> owned{false};
  std::mutex mutex;
  // One service per line, each ending in a newline; a repeated registration is added again.
  std::string registered;
};

FakeTrayHost::FakeTrayHost(const std::string& bus_address) : state_(new State) {
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // GDBus delivers callbacks to the context that is the thread's default at registration. Without
  // this push they would go to the global context, which this class doesn't run.
  g_main_context_push_thread_default(state_->context);
  // The error is dropped: on failure bus stays null, no name is requested, and wait_owned returns
  // false after its timeout.
  state_->bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (state_->bus != nullptr) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* state = static_cast<State*>(data);
          const gchar* service = nullptr;
          // "&s" borrows the string from params, so it is copied into State before the call ends.
          g_variant_get(params, "(&s)", &service);
          {
            std::lock_guard lock(state->mutex);
            state->registered += std::string(service) + "\n";
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(state_->bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, state_,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The name is requested after the object is registered, so a client that sees the name finds
    // the object in place.
    state_->owner = g_bus_own_name_on_connection(
        state_->bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->owned = true; }, nullptr,
        state_, nullptr);
  }
  // The push also acquired the context for this thread; it must be released before the loop thread
  // can take it over.
  g_main_context_pop_thread_default(state_->context);
  loop_ = std::thread([state = state_] {
    g_main_context_push_thread_default(state->context);
    g_main_loop_run(state->loop);
    g_main_context_pop_thread_default(state->context);
  });
}

FakeTrayHost::~FakeTrayHost() {
  // Quit from inside the loop: a quit made before the thread has entered
  // g_main_loop_run would be forgotten, and the join would wait forever.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      +[](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop, nullptr);
  g_source_attach(quit, state_->context);
  g_source_unref(quit);
  // After the join no callback can touch State, so the name, the connection and State itself can
  // go in that order.
  loop_.join();
  if (state_->owner != 0) g_bus_unown_name(state_->owner);
  if (state_->bus != nullptr) {
    g_dbus_connection_close_sync(state_->bus, nullptr, nullptr);
    g_object_unref(state_->bus);
  }
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
  delete state_;
}

bool FakeTrayHost::wait_owned() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a safety net only
  while (!state_->owned && std::chrono::steady_clock::now() < until) g_usleep(10'000);
  return state_->owned;
}

std::string FakeTrayHost::registered() {
  std::lock_guard lock(state_->mutex);
  return state_->registered;
}

}  // namespace velk::shell::testing
