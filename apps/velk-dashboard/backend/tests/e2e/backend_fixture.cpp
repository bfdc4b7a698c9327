#include "backend_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <future>

#include "velk/cbor/codec.h"

namespace velk::dashboard::testing {

namespace fs = std::filesystem;

void PageChannel::push(std::vector<std::uint8_t> bytes) {
  auto frame = cbor::decode(bytes);
  if (!frame) return;
  std::lock_guard lock(mutex_);
  frames_.push_back(std::move(frame).value());
  cv_.notify_all();
}

std::optional<cbor::Value> PageChannel::take(const char* key, std::uint64_t id, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<cbor::Value> found;
  cv_.wait_for(lock, wait, [&] {
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      const cbor::Value* v = it->find(key);
      if (v != nullptr && v->is_integer() && v->as_integer() == static_cast<cbor::Integer>(id)) {
        found = std::move(*it);
        frames_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<cbor::Value> PageChannel::reply(std::uint64_t id, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (auto ack = take("ack", id, std::chrono::milliseconds(20))) return ack;
    if (auto error = take("err", id, std::chrono::milliseconds(20))) return error;
  }
  return std::nullopt;
}

std::optional<UiChannelSink> StandInShell::channel(std::string_view reference) {
  if (reference.rfind("__CHANNEL__:", 0) != 0 || reference.size() == 12) return std::nullopt;
  auto page = page_;
  return UiChannelSink([page](std::vector<std::uint8_t> bytes) { page->push(std::move(bytes)); });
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

Answer answer_of(const cbor::Value& frame) {
  Answer a;
  if (frame.find("ack") != nullptr) {
    a.ok = true;
    if (const cbor::Value* data = frame.find("data")) a.data = *data;
    return a;
  }
  if (const cbor::Value* data = frame.find("data")) {
    if (const cbor::Value* code = data->find("code"); code != nullptr && code->is_integer()) {
      a.code = static_cast<std::int64_t>(code->as_integer());
    }
    if (const cbor::Value* msg = data->find("msg"); msg != nullptr && msg->is_text()) a.msg = msg->as_text();
  }
  return a;
}

Backend& Backend::get() {
  static Backend* backend = new Backend();  // lives as long as the process, like the core
  return *backend;
}

Backend::Backend() : page_(std::make_shared<PageChannel>()) {
  std::string tmpl = "/tmp/velk-dash-XXXXXX";
  root_ = ::mkdtemp(tmpl.data());
  const fs::path socket = root_ / "run" / "core.sock";
  ::setenv("VELK_KEYSTORE", "off", 1);
  ::setenv("VELK_SOCKET", socket.c_str(), 1);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  shell_ = std::make_unique<StandInShell>(page_);
  shell_->config_dir = root_ / "config";

  DashboardOptions options;
  options.core_args = std::vector<std::string>{"-t", "inproc", "-t", "unix:" + socket.string(), "-n", "-b", "-l",
                                               "-p", "0"};
  options.data_dir = [dir = root_ / "data"] { return std::optional<fs::path>(dir); };
  app_ = std::make_unique<DashboardApp>(std::move(options));
  auto set_up = app_->setup(*shell_);
  if (!set_up) {
    ADD_FAILURE() << "setup: " << set_up.error();
    std::abort();
  }
  std::promise<void> attached;
  app_->invoke(ShellInvocation{"rpc_init", {{"channel", "__CHANNEL__:1"}}, nlohmann::json(nullptr),
                               [&](nlohmann::json) { attached.set_value(); },
                               [&](std::string e) { ADD_FAILURE() << e; attached.set_value(); }});
  attached.get_future().wait();
}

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
    std::lock_guard lock(id_mutex_);
    id = next_id_++;
  }
  cbor::Map frame;
  frame.emplace_back(text("op"), cbor::Value::text(op));
  frame.emplace_back(text("args"), std::move(args));
  frame.emplace_back(text("id"), cbor::Value::integer(id));
  auto bytes = cbor::encode(cbor::Value::map(std::move(frame)));
  EXPECT_TRUE(bytes.ok());
  auto sent = rpc_send_body(std::move(bytes).value());
  EXPECT_FALSE(sent.has_value()) << *sent;
  return id;
}

Answer Backend::call(const std::string& op, cbor::Value args) {
  const std::uint64_t id = send(op, std::move(args));
  auto frame = page_->reply(id);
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
