// A new owner's first start of the real program: the window shows the
// onboarding, a name typed on the keyboard creates the identity, and the
// greeting leads to the layout with the identity card.
//
// The program runs as in ProgramStartsAndItsWindowMaps (a network namespace
// with only loopback, a private X display and session bus, empty home and
// state folders). Input goes in through XTEST, as a person's would; the
// page is read through the shell's VELK_SHELL_TEST_OBSERVER hook, which runs
// onboarding_observer.js in the page: it names each screen on standard
// error with the centre of the control to use next. A screenshot of the X
// display is saved at each step as an artefact.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "shell_session.h"
#include "x11_probe.h"

namespace velk::shell::testing {
namespace {

#ifdef VELK_PROGRAM_BIN

// One observer line: the screen's name, the control's centre, the rest.
struct ScreenLine {
  std::string name;
  int x = 0;
  int y = 0;
  std::string detail;
};

constexpr std::string_view kScreenPrefix = "[webui:info] e2e-screen ";

ScreenLine parse_screen(const std::string& line) {
  ScreenLine s;
  std::istringstream in(line.substr(kScreenPrefix.size()));
  in >> s.name >> s.x >> s.y;
  std::getline(in >> std::ws, s.detail);
  return s;
}

// Waits until the screen the page reported last is one for which `pred`
// holds (an earlier report that has since changed does not count).
std::optional<ScreenLine> wait_screen(Child& program, const std::function<bool(const ScreenLine&)>& pred,
                                      std::chrono::milliseconds timeout = 180s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto lines = program.lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->rfind(kScreenPrefix, 0) != 0) continue;
      if (ScreenLine s = parse_screen(*it); pred(s)) return s;
      break;
    }
    if (std::chrono::steady_clock::now() > until || program.wait_exit(0ms)) return std::nullopt;
    ::usleep(100'000);
  }
}

// The page names a screen once it is in the document; the X display shows
// it a few frames later, and some screens fade in. The step's screenshot is
// taken once the display differs from the last step's and has held still:
// the same picture twice running, or one of the two a focused field's
// blinking caret alternates between (on a busy machine the grabs can fall
// a blink apart every time).
Screenshot settled_screen(X11Probe& x, const Screenshot& previous, const std::string& step) {
  Screenshot before_last;
  Screenshot last = x.grab();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    ::usleep(400'000);
    Screenshot now = x.grab();
    const bool still = now.rgb == last.rgb || (!before_last.rgb.empty() && now.rgb == before_last.rgb);
    if (still && now.rgb != previous.rgb) return now;
    before_last = std::move(last);
    last = std::move(now);
  }
  ADD_FAILURE() << "the display never settled on a new screen at step " << step;
  return last;
}

const std::filesystem::path kStepsDir = std::filesystem::path(VELK_SHELL_ARTEFACT_DIR) / "program-onboarding";

void save_step(X11Probe& x, Screenshot& previous, const std::string& name) {
  previous = settled_screen(x, previous, name);
  ASSERT_GT(previous.width, 0);
  EXPECT_TRUE(previous.save_png(kStepsDir / (name + ".png")));
}

TEST(ShellProcess, ProgramOnboardingCreatesAnIdentityAndReachesTheLayout) {
  if (std::system("unshare -n true") != 0) GTEST_SKIP() << "cannot make a network namespace here";
  ShellSession session;
  X11Probe x(session.display());
  ASSERT_TRUE(x.connected());
  if (!x.has_input()) GTEST_SKIP() << "the X server has no XTEST extension";
  session.env["VELK_KEYSTORE"] = "off";
  session.env["VELK_SHELL_TEST_OBSERVER"] = VELK_SHELL_OBSERVER_SCRIPT;
  const auto started = std::chrono::steady_clock::now();
  auto velk = session.start({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\"", VELK_PROGRAM_BIN});

  std::error_code ignored;
  std::filesystem::remove_all(kStepsDir, ignored);  // an earlier run's steps would mislead
  Screenshot shown;
  auto welcome = wait_screen(*velk, [](const ScreenLine& s) { return s.name == "welcome"; });
  ASSERT_TRUE(welcome) << "the onboarding never showed";
  const auto to_welcome_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::printf("program start to the welcome screen: %lld ms\n", static_cast<long long>(to_welcome_ms));
  RecordProperty("start_to_welcome_ms", static_cast<int>(to_welcome_ms));
  EXPECT_NE(welcome->detail.find("value:"), std::string::npos);
  save_step(x, shown, "1-welcome");

  // Keys go to the window that holds the keyboard focus: the name field is
  // clicked until the page reports it focused, then the name is typed.
  bool focused = false;
  for (int attempt = 0; attempt < 6 && !focused; ++attempt) {
    x.click(welcome->x, welcome->y);
    focused = wait_screen(*velk, [](const ScreenLine& s) { return s.name == "welcome" && s.detail == "focused value:"; },
                          10s)
                  .has_value();
  }
  ASSERT_TRUE(focused) << "the name field never took the keyboard focus";
  x.type_text("Ann Example");
  auto typed = wait_screen(
      *velk, [](const ScreenLine& s) { return s.name == "welcome" && s.detail == "focused value:Ann Example"; }, 60s);
  ASSERT_TRUE(typed) << "the typed name never reached the page";
  save_step(x, shown, "2-name-typed");

  x.press_key("Return");
  auto greeting = wait_screen(*velk, [](const ScreenLine& s) { return s.name == "greeting"; });
  ASSERT_TRUE(greeting) << "no greeting after creating the identity";
  EXPECT_EQ(greeting->detail, "Hi Ann Example!");
  save_step(x, shown, "3-greeting");

  x.click(greeting->x, greeting->y);
  auto layout = wait_screen(*velk, [](const ScreenLine& s) { return s.name == "layout"; });
  ASSERT_TRUE(layout) << "the layout never showed";
  EXPECT_NE(layout->detail.find("Ann Example"), std::string::npos) << layout->detail;
  save_step(x, shown, "4-layout");

  EXPECT_FALSE(velk->wait_line_starting("[fatal]", 0ms));
  EXPECT_FALSE(velk->wait_line_starting("[webui:error]", 0ms));
}

#endif

}  // namespace
}  // namespace velk::shell::testing
