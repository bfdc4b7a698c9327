#include "backend_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <future>

#include "offline_backend.h"
#include "velk/cbor/codec.h"

namespace velk::dashboard::testing {

namespace fs = std::filesystem;

std::optional<UiChannelSink> StandInShell::channel(std::string_view reference) {
  // The prefix is 12 characters long, so "__CHANNEL__:1" passes while the bare prefix, which names
  // no channel, is refused.
  if (reference.rfind("__CHANNEL__:", 0) != 0 || reference.size() == 12) return std::nullopt;
  // The sink captures this copy of the pointer, not the shell, so the frames stay alive as long as
  // the sink does.
  auto page = page_;
  return UiChannelSink([page](std::vector<std::uint8_t> bytes) {
    // Bytes that don't decode are dropped silently; a test notices them as a frame that doesn't
    // arrive.
    if (auto frame = cbor::decode(bytes)) page->push(std::move(frame).value());
  });
}

velk::Result<void, std::string> StandInShell::enable_autostart() {
  fs::create_directories(config_dir / "autostart");
  std::ofstream(config_dir / "autostart" / "Velk.desktop")
      << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Velk\nComment=Velk startup script\nExec=/usr/bin/velk "
         "\nStartupNotify=false\nTerminal=false";
  return {};
}

cbor::Value text(const char* s) { return cbor::Value::text(s); }
cbor::Value array(std::vector<cbor::Value> items) { return cbor::Value::array(std::move(items)); }

Backend& Backend::get() {
  static Backend* backend = new Backend();  // lives as long as the process, like the core
  return *backend;
}

Backend::Backend() : page_(std::make_shared<PageFrames>()) {
  std::string tmpl = "/tmp/velk-dash-XXXXXX";
  root_ = ::mkdtemp(tmpl.data());
  DashboardOptions options = offline_backend(root_);
  shell_ = std::make_unique<StandInShell>(page_);
  // Must be set before setup, which is handed the shell and may write the login entry below it.
  shell_->config_dir = root_ / "config";
  app_ = std::make_unique<DashboardApp>(std::move(options));
  auto set_up = app_->setup(*shell_);
  if (!set_up) {
    ADD_FAILURE() << "setup: " << set_up.error();
    std::abort();
  }
  std::promise<void> attached;
  // Both callbacks fulfil the promise, so a refused rpc_init is recorded as a failure and doesn't
  // hang the wait below. They may capture by reference because the constructor doesn't return
  // before one of them has run.
  app_->invoke(ShellInvocation{"rpc_init", {{"channel", "__CHANNEL__:1"}}, nlohmann::json(nullptr),
                               [&](nlohmann::json) { attached.set_value(); },
                               [&](std::string e) { ADD_FAILURE() << e; attached.set_value(); }});
  attached.get_future().wait();
}

// Blocks until the command resolves or rejects: nullopt means it was accepted, text is the
// rejection. This says nothing about the reply to the request inside the body.
std::optional<std::string> Backend::rpc_send_body(std::variant<std::vector<std::uint8_t>, nlohmann::json> body) {
  auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
  auto done = outcome->get_future();
  app_->invoke(ShellInvocation{"rpc_send", nlohmann::json::object(), std::move(body),
                               [outcome](nlohmann::json) { outcome->set_value(std::nullopt); },
                               [outcome](std::string e) { outcome->set_value(std::move(e)); }});
  return done.get();
}

std::uint64_t Backend::send(const std::string& op, cbor::Value args) {
  std::uint64_t id;
  {
    // The lock covers just the taking of an id, so threads may send at once and still get distinct
    // ids.
    std::lock_guard lock(id_mutex_);
    id = next_id_++;
  }
  auto bytes = request_frame(op, std::move(args), id);
  EXPECT_TRUE(bytes.has_value());
  auto sent = rpc_send_body(bytes.value_or(std::vector<std::uint8_t>{}));
  EXPECT_FALSE(sent.has_value()) << *sent;
  return id;
}

Answer Backend::call(const std::string& op, cbor::Value args) {
  const std::uint64_t id = send(op, std::move(args));
  auto frame = page_->reply(id);
  // Without a reply the test is marked as failed, and the caller gets a default Answer to go on
  // with.
  if (!frame) {
    ADD_FAILURE() << "no reply to " << op;
    return {};
  }
  return answer_of(*frame);
}

cbor::ByteString Backend::create_identity(const std::string& name) {
  Answer created = call("identity.create", array({cbor::Value::text(name)}));
  EXPECT_TRUE(created.ok) << created.code << " " << created.msg;
  const cbor::Value* uid = created.data.find("uid");
  if (uid == nullptr || !uid->is_bytes()) return {};
  return uid->as_bytes();
}

}  // namespace velk::dashboard::testing
