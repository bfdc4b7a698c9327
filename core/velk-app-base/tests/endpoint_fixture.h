// The app's methods driven the way the web UI drives them: request frames
// through the UI bridge, replies read back from the page's channel. The
// services hold a document store over a fresh plain ds.db.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signal_bus_recording_sink.h"
#include "velk/app_base/service_startup_types.h"
#include "velk/app_base/signal_bus.h"
#include "velk/app_base/ui_bridge.h"
#include "velk/cbor/codec.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::app_base::testing {

// The page: every frame the backend sends, by request id.
class PageChannel final : public UiChannel {
 public:
  Result<void, std::string> send(std::vector<uint8_t> bytes) override {
    auto frame = cbor::decode(bytes);
    if (!frame || !frame->is_map()) return {};
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : frame->as_map()) {
      if (k.is_text() && (k.as_text() == "ack" || k.as_text() == "err") && v.is_integer()) {
        replies_[static_cast<std::uint64_t>(v.as_integer())].push_back(*frame);
      }
    }
    changed_.notify_all();
    return {};
  }
  // The replies to `id` once the first has come (at most 60 s: every write
  // to ds.db waits for the disk, which a loaded machine can stall for seconds).
  std::vector<cbor::Value> wait_replies(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return replies_.count(id) > 0; });
    return replies_[id];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::vector<cbor::Value>> replies_;
};

// One answer: ok with data, or an error's code and text.
struct Answer {
  bool ok = false;
  cbor::Value data;
  std::int64_t code = 0;
  std::string msg;
};

// The entry's value, inside `map` (so it lives as long as `map` does).
inline const cbor::Value& field(const cbor::Value& map, const char* key) {
  static const cbor::Value absent = cbor::Value::text("<absent>");
  if (map.is_map()) {
    for (const auto& [k, v] : map.as_map()) {
      if (k.is_text() && k.as_text() == key) return v;
    }
  }
  return absent;
}

class EndpointFixture : public ::testing::Test {
 protected:
  EndpointFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-ep-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    // The encryption layer gives every connection its export function.
    EXPECT_EQ(keyslots::install_database_cipher(), SQLITE_OK);
    auto connection = document::sqlite::open_plain_ds(dir_ / "ds.db");
    EXPECT_TRUE(connection);
    services_->persistence = std::make_shared<document::sqlite::SqlitePersistence>(connection.value());
    services_->store = std::make_shared<document::DocumentStore>(services_->persistence);
    services_->store->check_write_rules = false;
    services_->state_dir = dir_;
    bridge_.attach_channel(page_);
    bus_.add_listener([this](std::string_view name, std::span<const cbor::Value>) {
      std::lock_guard lock(signals_mutex_);
      signals_.emplace_back(name);
    });
  }
  ~EndpointFixture() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Answer call(const char* op, cbor::Value args) {
    const std::uint64_t id = ++last_id_;
    EXPECT_TRUE(bridge_.send(cbor::encode(request(op, id, std::move(args))).value()));
    const auto replies = page_->wait_replies(id);
    EXPECT_EQ(replies.size(), 1u) << op;
    Answer a;
    if (replies.empty()) return a;
    const cbor::Value& frame = replies[0];
    a.ok = field(frame, "ack").is_integer();
    a.data = field(frame, "data");
    if (!a.ok) {
      a.code = static_cast<std::int64_t>(field(a.data, "code").as_integer());
      a.msg = field(a.data, "msg").as_text();
    }
    return a;
  }
  // The signals emitted since the last call of this.
  std::vector<std::string> take_signals() {
    std::lock_guard lock(signals_mutex_);
    return std::exchange(signals_, {});
  }

  std::filesystem::path dir_;
  SharedAppServices services_ = std::make_shared<AppServices>();
  SignalBus bus_;
  std::shared_ptr<sdk::RpcServer> server_ = sdk::RpcServer::create();
  RpcBridge bridge_{server_, server_->open_session()};
  std::shared_ptr<PageChannel> page_ = std::make_shared<PageChannel>();
  std::uint64_t last_id_ = 0;
  std::mutex signals_mutex_;
  std::vector<std::string> signals_;
};

inline cbor::Value bytes(const document::Bytes& b) { return cbor::Value::bytes(b); }
inline cbor::Value map_of(std::initializer_list<std::pair<const char*, cbor::Value>> entries) {
  cbor::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(cbor::Value::text(k), v);
  return cbor::Value::map(std::move(m));
}

}  // namespace velk::app_base::testing
