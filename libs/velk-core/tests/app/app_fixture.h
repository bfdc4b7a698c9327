// A core child process serving apps on a Unix socket in its own directory,
// and test apps that log in to it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app_client.h"
#include "cbor_build.h"
#include "cbor_diag.h"
#include "core_process.h"

namespace velk_test {

class unix_core : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-t", "unix:" + socket_path()};
    args.insert(args.end(), extra.begin(), extra.end());
    core.start(args);
    ASSERT_TRUE(core.wait_for_log("App transport: unix:")) << core.log();
  }

  void restart() {
    core.stop();
    start();
  }

  std::string socket_path() const { return (core.dir() / "c.sock").string(); }

  std::unique_ptr<app_client> connect(const std::string& name, const bytes& seed = {}) {
    int fd = app_client::connect_unix(socket_path());
    EXPECT_GE(fd, 0);
    return std::make_unique<app_client>(fd, fd, name, seed);
  }

  // A connected app that logged in with the expected status.
  std::unique_ptr<app_client> app(const std::string& name, bool admin,
                                  const std::string& expected = "approved",
                                  const std::vector<std::string>& protocols = {}) {
    auto client = connect(name);
    login_result r = client->login(protocols, admin);
    EXPECT_EQ(r.status, expected) << r.reason << "\n" << core.log();
    return client;
  }

  // The host id as velk.conf records it.
  bytes host_id_from_config() const {
    std::ifstream in(core.dir() / "velk.conf", std::ios::binary);
    bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes_at(file, "id");
  }

  core_process core;
};

}  // namespace velk_test
