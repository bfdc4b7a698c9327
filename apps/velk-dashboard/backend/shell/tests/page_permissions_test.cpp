/*
 * Pins down the string checks that decide which commands a page may call, which links it may open,
 * which addresses count as the app's own and which channel references are valid. The functions are
 * called directly on literal inputs, with no window or running shell, and the tests share no
 * state. Looped expectations print their input, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include "channel_hub.h"
#include "velk/shell/grant_table.h"
#include "velk/shell/page_origin.h"

namespace velk::shell {
namespace {

TEST(GrantTable, MainWindowOfOurOwnPageGetsExactlyTheGrantedCommands) {
  // The lists below are only samples, 15 of the 100 grants. The total makes this test fail when a
  // grant is added or removed without being listed here.
  EXPECT_EQ(granted_command_count(), 100u);
  const char* granted[] = {
      "plugin:window|minimize",   "plugin:window|toggle_maximize", "plugin:window|internal_toggle_maximize",
      "plugin:window|is_maximized", "plugin:window|close",         "plugin:window|show",
      "plugin:window|unminimize", "plugin:window|set_focus",       "plugin:window|start_dragging",
      "plugin:window|title",      "plugin:opener|open_url",        "plugin:app|version",
      "plugin:tray|set_tooltip",  "plugin:menu|popup",             "plugin:path|join",
  };
  for (const char* cmd : granted) {
    EXPECT_TRUE(command_granted(cmd, "main", true)) << cmd;
    EXPECT_FALSE(command_granted(cmd, "dashboard", true)) << cmd;  // another window
    EXPECT_FALSE(command_granted(cmd, "main", false)) << cmd;      // a remote page
  }
  // Mostly near misses: maximize is refused although toggle_maximize and is_maximized are granted,
  // and a capital letter or a trailing space is enough to miss. The app's own rpc_send isn't in
  // the table either.
  const char* refused[] = {
      "plugin:window|maximize",      "plugin:window|unmaximize",   "plugin:window|set_title",
      "plugin:window|set_size",      "plugin:window|set_decorations", "plugin:window|hide",
      "plugin:window|center",        "plugin:window|destroy",      "plugin:window|start_resize_dragging",
      "plugin:window|create",        "plugin:webview|create_webview", "plugin:opener|open_path",
      "plugin:opener|reveal_item_in_dir", "plugin:autostart|enable", "plugin:window-state|save_window_state",
      "plugin:window|Minimize",      "plugin:window|minimize ",    "rpc_send",
  };
  for (const char* cmd : refused) EXPECT_FALSE(command_granted(cmd, "main", true)) << cmd;
}

TEST(GrantTable, OpenerScopeAdmitsHttpsOnly) {
  EXPECT_TRUE(open_url_in_scope("https://example.org/x?y#z"));
  // The scheme prefix alone is enough; no host is required.
  EXPECT_TRUE(open_url_in_scope("https://"));
  // The capitals and the leading space show that the prefix is matched case-sensitively from the
  // first character.
  for (const char* url : {"http://example.org", "mailto:a@b.c", "tel:+100", "HTTPS://example.org",
                          "javascript:alert(1)", "file:///etc/passwd", " https://x", ""}) {
    EXPECT_FALSE(open_url_in_scope(url)) << url;
  }
}

TEST(PageOrigin, OnlyOurSchemeAndHostAreOurs) {
  struct Case {
    const char* uri;
    bool origin;
    bool index;
  };
  // An empty path, a bare slash and a query or fragment still count as the index, while other
  // paths share only the origin. The host is compared whole, so app.evil and apps fail although
  // they begin with app, and a port makes it another origin.
  const Case cases[] = {
      {"velk://app/index.html", true, true},  {"velk://app/", true, true},
      {"velk://app", true, true},             {"velk://app/index.html?x=1#y", true, true},
      {"velk://app/people", true, false},     {"velk://app/assets/index.js", true, false},
      {"velk://app.evil/index.html", false, false}, {"velk://app:8080/index.html", false, false},
      {"velk://apps/index.html", false, false},     {"http://app/index.html", false, false},
      {"http://127.0.0.1:1234/", false, false},     {"about:blank", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_own_origin(c.uri), c.origin) << c.uri;
    EXPECT_EQ(is_own_index(c.uri), c.index) << c.uri;
  }
}

TEST(ChannelReference, OnlyThePrefixAndDecimalDigits) {
  EXPECT_EQ(parse_channel_reference("__CHANNEL__:0"), 0u);
  EXPECT_EQ(parse_channel_reference("__CHANNEL__:42"), 42u);
  // Signs and spaces, which lenient number parsers accept, are refused. 99999999999 is all digits
  // but exceeds 4294967295, the largest 32-bit unsigned value, so it must fail and not wrap round.
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:-1", "__CHANNEL__:+1", "__CHANNEL__:1a", "__CHANNEL__: 1",
                          "__channel__:1", "CHANNEL:1", "__CHANNEL__:99999999999", "", "42"}) {
    EXPECT_FALSE(parse_channel_reference(bad)) << bad;
  }
}

}  // namespace
}  // namespace velk::shell
