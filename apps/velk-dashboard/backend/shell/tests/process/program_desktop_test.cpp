// The real program as a person on a plain desktop meets it: the first
// start while the system keyring asks a question, a second launch while
// Velk runs, and closing the window with and without a tray host. Like the
// other program tests it runs in a network namespace with only loopback,
// on a private X display and session bus, with empty home and XDG folders.
// Screenshots go to the artefacts folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "fake_tray_host.h"
#include "shell_session.h"
#include "x11_probe.h"

namespace velk::shell::testing {
namespace {

#ifdef VELK_PROGRAM_BIN

namespace fs = std::filesystem;

const fs::path kArtefacts = fs::path(VELK_SHELL_ARTEFACT_DIR) / "program-desktop";

std::unique_ptr<Child> start_velk_in_namespace(ShellSession& session) {
  return session.start({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\"", VELK_PROGRAM_BIN});
}

bool wait_map_state(X11Probe& x, unsigned long window, bool want, std::chrono::milliseconds timeout = 60s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (x.viewable(window) == want) return true;
    ::usleep(10'000);
  }
  return false;
}

// The time from `since` until the window "Velk" is viewable, or nothing.
std::optional<std::chrono::milliseconds> time_to_window(X11Probe& x, std::chrono::steady_clock::time_point since,
                                                        unsigned long* window) {
  const auto until = since + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto w = x.find_window("Velk"); w && x.viewable(*w)) {
      *window = *w;
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    }
    ::usleep(5'000);
  }
  return std::nullopt;
}

// Whether the window's page has been drawn: its middle is not the black of
// an empty screen (a window shown again repaints after it maps).
bool wait_drawn(X11Probe& x, unsigned long window) {
  for (int i = 0; i < 400; ++i) {
    if (auto g = x.geometry(window); g && x.grab().at((*g)[0] + (*g)[2] / 2, (*g)[1] + (*g)[3] / 2) != Rgb{0, 0, 0}) {
      return true;
    }
    ::usleep(25'000);
  }
  return false;
}

void save_screen(X11Probe& x, const std::string& name) {
  fs::create_directories(kArtefacts);
  EXPECT_TRUE(x.grab().save_png(kArtefacts / (name + ".png")));
}

void dump_lines(Child& child, const char* who) {
  for (const auto& line : child.lines()) std::fprintf(stderr, "%s: %s\n", who, line.c_str());
}

bool private_only(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 && (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) == 0700);
}

// A fresh gnome-keyring with no login keyring, as on a new desktop: the
// vault's first key makes it ask for a new keyring's password. Velk's
// window maps at once while the question is open and says what it waits
// for; Cancel puts the keys in a key file and the page says so once. The
// state folder, left open by an older Velk, is made private at start.
TEST(ProgramDesktop, FirstStartShowsTheWindowWhileTheKeyringAsks) {
  if (std::system("unshare -n true") != 0) GTEST_SKIP() << "cannot make a network namespace here";
  ShellSession session;
  session.env.erase("VELK_SOCKET");  // the default $HOME/.velk, as a person has it
  session.env["VELK_SHELL_TEST_OBSERVER"] = VELK_SHELL_STARTUP_OBSERVER;
  const fs::path home = session.root() / "home";
  const fs::path velk = home / ".velk";
  fs::create_directories(velk / "core");
  ::chmod(velk.c_str(), 0755);
  ::chmod((velk / "core").c_str(), 0755);
  std::ofstream(velk / "core" / "old.log") << "left by an older Velk";
  ::chmod((velk / "core" / "old.log").c_str(), 0644);

  // The keyring's prompter is started by the bus; it draws on our display.
  ASSERT_TRUE(session.gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                             "org.freedesktop.DBus.UpdateActivationEnvironment",
                             "{'DISPLAY': '" + session.display() + "', 'GDK_BACKEND': 'x11', 'NO_AT_BRIDGE': '1', "
                             "'HOME': '" + home.string() + "', 'GSETTINGS_BACKEND': 'memory'}"}));
  auto keyring = session.start({"gnome-keyring-daemon", "--foreground", "--components=secrets"});
  bool keyring_up = false;
  for (int i = 0; i < 2400 && !keyring_up; ++i) {
    auto owner = session.gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"});
    keyring_up = owner && owner->find("true") != std::string::npos;
    if (!keyring_up) ::usleep(25'000);
  }
  ASSERT_TRUE(keyring_up) << "gnome-keyring did not start";

  X11Probe x(session.display());
  // The window comes before the vault: it maps while the keyring's question
  // (below) still holds everything behind it. How soon is the machine's
  // business, not this test's; the figure is printed for a person to read.
  ASSERT_FALSE(x.find_window("Velk"));
  const auto started = std::chrono::steady_clock::now();
  auto program = start_velk_in_namespace(session);
  unsigned long window = 0;
  const auto mapped = time_to_window(x, started, &window);
  ASSERT_TRUE(mapped) << "no window";
  std::fprintf(stderr, "window mapped %lld ms after the start\n", static_cast<long long>(mapped->count()));

  // The question is open: the prompter's window is up, the vault still
  // waits, and the page says so.
  std::optional<unsigned long> prompt;
  for (int i = 0; i < 2400 && !prompt; ++i) {
    for (const auto& [id, title] : x.viewable_windows()) {
      if (id != window) prompt = id;
    }
    if (!prompt) ::usleep(25'000);
  }
  ASSERT_TRUE(prompt) << "the keyring never asked";
  EXPECT_TRUE(program->wait_line_starting("[webui:info] e2e-startup health Vault: waiting for the system keyring"));
  EXPECT_TRUE(x.viewable(window));
  EXPECT_FALSE(program->wait_line([](const std::string& l) { return l.find("unlocked via") != std::string::npos; },
                                  0ms));
  save_screen(x, "keyring-asks");

  x.request_close(*prompt);  // the prompt's Cancel
  auto fallback = program->wait_line_starting("[secrets] platform keystore unavailable (");
  if (!fallback) dump_lines(*program, "velk");
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->ends_with("; falling back to key file")) << *fallback;
  EXPECT_TRUE(program->wait_line_starting("[secrets] Velk: app id "));
  EXPECT_TRUE(program->wait_line_starting(
      "[webui:info] e2e-startup toast Keys are kept in a key file because the system keyring was refused."));
  EXPECT_TRUE(program->wait_line_starting("[webui:info] e2e-startup health gone"));
  ::usleep(500'000);
  save_screen(x, "key-file-toast");
  EXPECT_TRUE(fs::exists(velk / "core" / "keyslots.key"));

  // Nothing under the state folder is for anyone but its owner, and the
  // narrowing was said once.
  for (const auto& entry : fs::recursive_directory_iterator(velk)) {
    EXPECT_TRUE(private_only(entry.path())) << entry.path();
  }
  EXPECT_TRUE(private_only(velk));
  int said = 0;
  for (const auto& line : program->lines()) {
    if (line.rfind("[velk] made ", 0) == 0) ++said;
  }
  EXPECT_EQ(said, 1);
  for (const auto& entry : fs::recursive_directory_iterator(session.root() / "data" / "org.velk.dashboard")) {
    EXPECT_TRUE(private_only(entry.path())) << entry.path();
  }
  EXPECT_FALSE(program->wait_line_starting("[fatal]", 0ms));
}

#ifdef VELK_KEYRING_PROMPTER

// Every regular file with its content in the folders that hold what Velk
// and the keyring keep: home, data, configuration and the state folder
// beside the socket. The cache folder, the web engine's to remake at will,
// is not among them.
std::map<fs::path, std::string> kept_files(const ShellSession& session) {
  std::map<fs::path, std::string> files;
  // WebKit's own website data (an origin record it writes some time after
  // the page loads) holds nothing of Velk's.
  const fs::path webkit_storage = session.root() / "data" / "velk" / "storage";
  for (const char* dir : {"home", "data", "config", "run"}) {
    for (const auto& entry : fs::recursive_directory_iterator(session.root() / dir)) {
      if (!entry.is_regular_file()) continue;
      if (entry.path().native().starts_with(webkit_storage.native() + "/")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return files;
}

// A later start finds the keyring that holds Velk's key locked and asks to
// unlock it; the user cancels. The window was already up, so the reason
// must reach the user: the window goes, the dialog "Velk can't start" says
// why, the fatal line stays on standard error, and Velk ends with status 1
// having changed no file, so the next start asks again.
TEST(ProgramDesktop, ARefusedUnlockAtALaterStartSaysWhyInTheDialogAndChangesNothing) {
  if (std::system("unshare -n true") != 0) GTEST_SKIP() << "cannot make a network namespace here";
  ShellSession session;
  X11Probe x(session.display());
  {
    // The first start, in a session whose login keyring is open: the key
    // goes into the keyring. Its own bus and runtime folder, so nothing of
    // that keyring daemon is left for the later start to find.
    auto env = session.env;
    env["KEYRING_PASSWORD"] = "keyring-pw";
    env["XDG_RUNTIME_DIR"] = (session.root() / "first-run").string();
    fs::create_directories(env["XDG_RUNTIME_DIR"]);
    Child first({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", "dbus-run-session", "--",
                 "sh", VELK_KEYRING_SESSION, VELK_PROGRAM_BIN},
                env);
    ASSERT_TRUE(first.wait_line([](const std::string& l) { return l.find("unlocked via platform keystore") != std::string::npos; }))
        << "the first start did not put its key in the keyring";
    ASSERT_TRUE(first.wait_line_starting("velk-app-base: services initialised"));
    unsigned long window = 0;
    ASSERT_TRUE(time_to_window(x, std::chrono::steady_clock::now(), &window));
    x.request_close(window);  // no tray on that bus: closing ends Velk
    ASSERT_EQ(first.wait_exit(), 0);
  }
  fs::remove_all(session.root() / "first-run");
  const auto before = kept_files(session);
  ASSERT_TRUE(std::any_of(before.begin(), before.end(),
                          [](const auto& f) { return f.first.filename() == "keyslots.cbor"; }));

  // Long enough to be seen and photographed.
  session.env["VELK_SHELL_TEST_DISMISS_MS"] = "3000";
  auto program = session.start({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                VELK_KEYRING_PROMPTER, "cancel", VELK_PROGRAM_BIN});
  std::optional<unsigned long> dialog;
  std::optional<int> status;
  while (!dialog && !status) {
    if (auto d = x.find_window("Velk can't start"); d && x.viewable(*d)) dialog = d;
    status = program->wait_exit(25ms);
  }
  ASSERT_TRUE(dialog) << "no dialog said why Velk ended";
  ::usleep(500'000);
  save_screen(x, "refused-unlock-dialog");
  if (auto main = x.find_window("Velk")) {
    EXPECT_FALSE(x.viewable(*main)) << "the dialog stands over the window";
  }
  if (!status) status = program->wait_exit();
  EXPECT_EQ(status, 1);

  const std::string reason = "the keyring that holds the key stayed locked";
  // The keyring daemon's own output may end without a line break: the
  // fatal line is found within its line.
  const std::string fatal_start = "[fatal] Velk failed to start: ";
  auto fatal = program->wait_line([&](const std::string& l) { return l.find(fatal_start) != std::string::npos; }, 0ms);
  ASSERT_TRUE(fatal);
  const std::string why = fatal->substr(fatal->find(fatal_start) + fatal_start.size());
  EXPECT_NE(why.find(reason), std::string::npos) << *fatal;
  // The dialog says it plainly; the chain of causes is under "Details".
  const auto shown = program->wait_line_starting("[velk-test] dialog \"Velk can't start\": ", 0ms);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown,
            "[velk-test] dialog \"Velk can't start\": The keyring that holds Velk's key stayed locked. Unlock it when "
            "Velk asks, then start Velk again.");
  const auto details = program->wait_line_starting("[velk-test] dialog details: ", 0ms);
  ASSERT_TRUE(details);
  EXPECT_EQ(*details, "[velk-test] dialog details: Velk failed to start: " + why);
  EXPECT_TRUE(program->wait_line_starting("[prompter] asked", 0ms)) << "the keyring never asked";

  const auto after = kept_files(session);
  for (const auto& [path, content] : after) {
    auto was = before.find(path);
    if (was == before.end()) {
      ADD_FAILURE() << "made: " << path;
    } else if (was->second != content) {
      ADD_FAILURE() << "changed: " << path;
    }
  }
  for (const auto& [path, content] : before) {
    if (!after.contains(path)) ADD_FAILURE() << "removed: " << path;
  }
}

#endif

// Closing the window hides it while a tray host shows the icon; a second
// launch then asks the running Velk to show its window and ends with 0.
// Once the tray host has gone, closing the window ends Velk with 0.
TEST(ProgramDesktop, SecondLaunchBringsTheFirstWindowBack) {
  if (std::system("unshare -n true") != 0) GTEST_SKIP() << "cannot make a network namespace here";
  ShellSession session;
  session.env["VELK_KEYSTORE"] = "off";
  auto host = std::make_unique<FakeTrayHost>(session.bus_address());
  ASSERT_TRUE(host->wait_owned());
  auto first = start_velk_in_namespace(session);
  X11Probe x(session.display());
  unsigned long window = 0;
  ASSERT_TRUE(time_to_window(x, std::chrono::steady_clock::now(), &window)) << "no window";
  ASSERT_TRUE(first->wait_line_starting("velk-app-base: services initialised"));
  for (int i = 0; i < 2400 && host->registered().empty(); ++i) ::usleep(25'000);
  ASSERT_FALSE(host->registered().empty()) << "the tray icon never registered";

  x.request_close(window);
  ASSERT_TRUE(wait_map_state(x, window, false)) << "close did not hide the window";

  auto second = start_velk_in_namespace(session);
  const auto status = second->wait_exit();
  if (status != 0) dump_lines(*second, "second");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(second->wait_line_starting("[velk] Velk is already running", 0ms));
  EXPECT_FALSE(second->wait_line_starting("[velk] refusing to start", 0ms));
  EXPECT_TRUE(wait_map_state(x, window, true)) << "the first window did not come back";
  EXPECT_TRUE(wait_drawn(x, window)) << "the window came back empty";
  save_screen(x, "shown-again");
  EXPECT_FALSE(first->wait_exit(0ms));

  const std::string item = host->registered();
  host.reset();
  ASSERT_TRUE(session.tray_item_caught_up(item));  // Velk has heard the host leave
  x.request_close(window);
  EXPECT_EQ(first->wait_exit(), 0);
}

// Started from a text console or over ssh: no display at all. Velk says
// what it needs and how to run the core alone, and leaves nothing behind
// (no state folder, lock or instance socket for the next launch to trip on).
TEST(ProgramDesktop, WithoutADisplayItSaysItNeedsADesktopAndLeavesNothing) {
  if (std::system("unshare -n true") != 0) GTEST_SKIP() << "cannot make a network namespace here";
  ShellSession session;
  session.env.erase("DISPLAY");
  session.env.erase("WAYLAND_DISPLAY");
  session.env.erase("GDK_BACKEND");
  session.env.erase("XDG_RUNTIME_DIR");  // as on a console without a login manager
  session.env.erase("XDG_CACHE_HOME");
  session.env.erase("VELK_SOCKET");  // the default $HOME/.velk, as a person has it
  auto program = start_velk_in_namespace(session);
  const auto status = program->wait_exit();
  dump_lines(*program, "velk");
  EXPECT_EQ(status, 101);
  const auto said = program->wait_line_starting("[velk] Velk needs a graphical desktop", 0ms);
  EXPECT_TRUE(said && said->find("(DISPLAY is unset, WAYLAND_DISPLAY is unset)") != std::string::npos);
  // Right after a build, "not built" read as a failed build: it is the
  // window that could not be opened.
  EXPECT_TRUE(said && said->ends_with(", so its window could not be opened.")) << said.value_or("");
  EXPECT_TRUE(said && said->find("built") == std::string::npos) << said.value_or("");
  EXPECT_TRUE(program->wait_line_starting("[velk] To run the peer core alone, without a desktop: scripts/run --core-only",
                                          0ms));
  for (const auto& entry : fs::recursive_directory_iterator(session.root() / "home")) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
  EXPECT_TRUE(no_files_under(session.root() / "data"));
  EXPECT_TRUE(no_files_under(session.root() / "config"));
}

#endif

}  // namespace
}  // namespace velk::shell::testing
