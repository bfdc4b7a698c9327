// Two dashboard backends with real embedded cores on loopback (each
// `-n -b -l -p 0` with its own socket and state folder) and a test
// directory on loopback that both reach through DIRECTORY.
#pragma once

#include <stdlib.h>

#include "directory_server.h"
#include "device_join.h"
#include "velk/dashboard/identity_views.h"

namespace velk::dashboard::testing {

class DirectoryTwoCores : public TwoBackends {
 protected:
  void SetUp() override {
    // The backends read DIRECTORY when they start, so the directory comes first.
    auto started = directory_server::DirectoryServer::start({});
    ASSERT_TRUE(started) << started.error();
    directory_ = std::move(started).value();
    const std::string url = "ws://127.0.0.1:" + std::to_string(directory_->port()) + "/";
    ::setenv("DIRECTORY", url.c_str(), 1);
    TwoBackends::SetUp();
  }
  void TearDown() override {
    TwoBackends::TearDown();
    if (directory_) directory_->stop();
  }

  static bool directory_connected(Device& device) {
    Answer status = device.backend.call("directory.status");
    const Value* connected = status.ok ? status.data.find("connected") : nullptr;
    return connected != nullptr && *connected == Value::boolean(true);
  }

  std::unique_ptr<directory_server::DirectoryServer> directory_;
};

}  // namespace velk::dashboard::testing
