// One dashboard backend with a real embedded core per test process (the core
// is one per process; CTest runs every case in a process of its own). The
// page side is a stand-in shell: rpc_send carries CBOR request frames and
// the frames the backend sends back are read off the attached channel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "page_frames.h"
#include "velk/cbor/value.h"
#include "velk/dashboard/dashboard_app.h"

namespace velk::dashboard::testing {

class StandInShell final : public ShellHost {
 public:
  explicit StandInShell(std::shared_ptr<PageFrames> page) : page_(std::move(page)) {}
  std::optional<UiChannelSink> channel(std::string_view reference) override;
  velk::Result<void, std::string> enable_autostart() override;
  velk::Result<void, std::string> create_tray() override { return {}; }
  void adjust_main_window() override { ++window_adjusted; }

  std::filesystem::path config_dir;
  int window_adjusted = 0;

 private:
  std::shared_ptr<PageFrames> page_;
};

class Backend {
 public:
  // Sets up once per process (in a fresh temporary directory).
  static Backend& get();

  // Sends {op, args, id} through rpc_send and waits for its reply.
  Answer call(const std::string& op, cbor::Value args = cbor::Value::array());
  // Sends a request without waiting; gives its id.
  std::uint64_t send(const std::string& op, cbor::Value args);
  // The rpc_send command's own outcome for a raw body.
  std::optional<std::string> rpc_send_body(std::variant<std::vector<std::uint8_t>, nlohmann::json> body);
  // Creates an identity through identity.create; gives its uid.
  cbor::ByteString create_identity(const std::string& name);

  DashboardApp& app() { return *app_; }
  PageFrames& page() { return *page_; }
  StandInShell& shell() { return *shell_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  Backend();
  std::filesystem::path root_;
  std::shared_ptr<PageFrames> page_;
  std::unique_ptr<StandInShell> shell_;
  std::unique_ptr<DashboardApp> app_;
  std::mutex id_mutex_;
  std::uint64_t next_id_ = 1;
};

cbor::Value text(const char* s);
cbor::Value array(std::vector<cbor::Value> items);

}  // namespace velk::dashboard::testing
