// The page commands and the login entry, without a core.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "caught_log_records.h"
#include "velk/dashboard/dashboard_app.h"

namespace velk::dashboard {
namespace {

namespace fs = std::filesystem;

// A level that is missing or not a string becomes `log`, and such a message becomes empty, though
// the space after the bracket stays. Arguments follow with a space before each: strings bare,
// other values as JSON, so {"k":true} and null appear as written. A body that isn't an object
// gives the same line as an empty one.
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
  // Nothing sets the app up before the calls, which is the state being tested.
  DashboardApp app(DashboardOptions{});
  std::string outcome;
  // True means the command name is known, even though the command fails; the failure arrives
  // through the error callback, which has run by the time `invoke` returns.
  ASSERT_TRUE(app.invoke(ShellInvocation{"rpc_send", {}, nlohmann::json::array(), [&](nlohmann::json) { outcome = "ok"; },
                                         [&](std::string e) { outcome = e; }}));
  EXPECT_EQ(outcome, "state not managed for field `bridge` on command `rpc_send`");
  // Names are case-sensitive. An unknown one returns false without using the callbacks, so they
  // can be null here.
  EXPECT_FALSE(app.invoke(ShellInvocation{"RPC_SEND", {}, nlohmann::json(nullptr), nullptr, nullptr}));
}

// Runs the icon step on an entry holding `content` and returns what the file holds afterwards.
// With nullopt no folder or file is made, and the "" returned then shows that the step created no
// entry with text in it.
std::string login_entry_after(const std::optional<std::string>& content) {
  std::string tmpl = "/tmp/velk-login-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path path = dir / "autostart" / "Velk.desktop";
  if (content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << *content;
  }
  // The step gets its variables through this lookup, so the test points it at the temporary folder
  // without changing the process environment. Every other name reads as unset.
  add_login_entry_icon([&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "XDG_CONFIG_HOME") return dir.string();
    return std::nullopt;
  });
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LoginEntryTest, IconLineAddedOnceAfterTrailingSpace) {
  // Trailing whitespace is cut before a newline and the icon line are added: "Exec=velk \n\n  "
  // ends up as "Exec=velk\nIcon=Velk\n". The empty entry below therefore starts with that newline.
  EXPECT_EQ(login_entry_after("[Desktop Entry]\nExec=velk \n\n  "), "[Desktop Entry]\nExec=velk\nIcon=Velk\n");
  EXPECT_EQ(login_entry_after(""), "\nIcon=Velk\n");
  // An entry that already has an icon stays byte for byte as it was, even without a final newline.
  // So does the next one, whose bytes are not valid UTF-8.
  EXPECT_EQ(login_entry_after("[Desktop Entry]\nIcon=Other"), "[Desktop Entry]\nIcon=Other");
  EXPECT_EQ(login_entry_after("\xff\xfe"), "\xff\xfe");
  EXPECT_EQ(login_entry_after(std::nullopt), "");
}

// A shell whose start-at-login facility answers as it is told.
class AutostartShell final : public ShellHost {
 public:
  // The outcome is kept and returned from each enable call; the other overrides do nothing, or
  // report success or no channel.
  explicit AutostartShell(velk::Result<void, std::string> outcome) : outcome_(std::move(outcome)) {}
  std::optional<UiChannelSink> channel(std::string_view) override { return std::nullopt; }
  velk::Result<void, std::string> enable_autostart() override { return outcome_; }
  velk::Result<void, std::string> create_tray() override { return {}; }
  void adjust_main_window() override {}
  void present_main_window() override {}

 private:
  velk::Result<void, std::string> outcome_;
};

TEST(LoginEntryTest, AFailedEnableIsAWarningRecordOnly) {
  using Record = velk::testing::CaughtLogRecords::Record;
  // Must exist before the calls, since it catches only what is logged while it lives.
  velk::testing::CaughtLogRecords log;
  AutostartShell enabled(velk::Result<void, std::string>{});
  enable_start_at_login(enabled);
  // Success leaves no record, so the single record checked below comes from the refused call
  // alone.
  EXPECT_TRUE(log.records().empty());

  AutostartShell refused(velk::err(std::string("autostart: permission denied")));
  enable_start_at_login(refused);
  // The shell's own error text follows the fixed prefix, which is why "autostart" appears twice.
  // Comparing the whole list also proves that nothing else was logged.
  EXPECT_EQ(log.records(), (std::vector<Record>{{app_base::LogLevel::Warn, kDashboardLogTarget,
                                                 "autostart enable failed: autostart: permission denied"}}));
}

}  // namespace
}  // namespace velk::dashboard
