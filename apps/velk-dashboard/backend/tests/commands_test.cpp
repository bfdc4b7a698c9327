// The page commands and the login entry, without a core.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "velk/dashboard/dashboard_app.h"

namespace velk::dashboard {
namespace {

namespace fs = std::filesystem;

TEST(WebuiLogTest, LineFromLevelMessageAndArguments) {
  struct Case {
    nlohmann::json body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{{"level", "warn"}, {"msg", "x"}, {"args", {"a", 1, {{"k", true}}, nullptr}}},
       "[webui:warn] x a 1 {\"k\":true} null\n"},
      {{{"msg", "x"}, {"args", nlohmann::json::array()}}, "[webui:log] x\n"},
      {{{"level", 3}, {"msg", 4}}, "[webui:log] \n"},
      {nlohmann::json::array({1}), "[webui:log] \n"},
      {nlohmann::json::object(), "[webui:log] \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(webui_log_line(c.body), c.line) << c.body.dump();
}

TEST(WebuiLogTest, CommandsBeforeSetUpNeedNoCoreButTheBridge) {
  DashboardApp app(DashboardOptions{});
  std::string outcome;
  ASSERT_TRUE(app.invoke(ShellInvocation{"rpc_send", {}, nlohmann::json::array(), [&](nlohmann::json) { outcome = "ok"; },
                                         [&](std::string e) { outcome = e; }}));
  EXPECT_EQ(outcome, "state not managed for field `bridge` on command `rpc_send`");
  EXPECT_FALSE(app.invoke(ShellInvocation{"RPC_SEND", {}, nlohmann::json(nullptr), nullptr, nullptr}));
}

std::string login_entry_after(const std::optional<std::string>& content) {
  std::string tmpl = "/tmp/velk-login-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path path = dir / "autostart" / "Velk.desktop";
  if (content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << *content;
  }
  add_login_entry_icon([&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "XDG_CONFIG_HOME") return dir.string();
    return std::nullopt;
  });
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LoginEntryTest, IconLineAddedOnceAfterTrailingSpace) {
  EXPECT_EQ(login_entry_after("[Desktop Entry]\nExec=velk \n\n  "), "[Desktop Entry]\nExec=velk\nIcon=Velk\n");
  EXPECT_EQ(login_entry_after(""), "\nIcon=Velk\n");
  EXPECT_EQ(login_entry_after("[Desktop Entry]\nIcon=Other"), "[Desktop Entry]\nIcon=Other");
  EXPECT_EQ(login_entry_after("\xff\xfe"), "\xff\xfe");
  EXPECT_EQ(login_entry_after(std::nullopt), "");
}

}  // namespace
}  // namespace velk::dashboard
