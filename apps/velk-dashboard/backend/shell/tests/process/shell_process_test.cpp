// The shell as a person meets it: the real program (with the echo
// application behind it) on a private X display and session bus.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

#include "fake_tray_host.h"
#include "shell_session.h"
#include "x11_probe.h"

namespace velk::shell::testing {
namespace {

constexpr Rgb kTestPageBackground{0x1e, 0x6b, 0x52};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string tray_name(const Child& child) { return "org.kde.StatusNotifierItem-" + std::to_string(child.pid()) + "-1"; }

// Polls the X server until the window's map state is `want`.
// Generous waits: under a full parallel test run the program takes several
// seconds to map its window.
bool wait_viewable(X11Probe& x, unsigned long window, bool want, int polls = 2400) {
  for (int i = 0; i < polls; ++i) {
    if (x.viewable(window) == want) return true;
    ::usleep(25'000);
  }
  return false;
}

std::optional<unsigned long> wait_window(X11Probe& x) {
  for (int i = 0; i < 2400; ++i) {
    if (auto w = x.find_window("Velk")) return w;
    ::usleep(25'000);
  }
  return std::nullopt;
}

// The echo shell started in `session`, its page painted and its window
// viewable; ASSERT_NO_FATAL_FAILURE around the call.
void start_shown_echo(ShellSession& session, X11Probe& x, std::unique_ptr<Child>* shell, unsigned long* window) {
  *shell = session.start_echo();
  ASSERT_TRUE((*shell)->wait_line_starting("[webui:info] first-paint"));
  auto found = wait_window(x);
  ASSERT_TRUE(found);
  ASSERT_TRUE(wait_viewable(x, *found, true));
  *window = *found;
}

// The id of the dbusmenu item labelled `label` in a GetLayout answer.
std::optional<std::string> menu_id(const std::string& layout, const std::string& label) {
  std::smatch m;
  const std::regex item("<\\((\\d+), \\{'label': <'" + label + "'>\\}");
  if (std::regex_search(layout, m, item)) return m[1].str();
  return std::nullopt;
}

TEST(ShellProcess, WindowShowsEmbeddedPageAndEchoesFramesFromThePage) {
  ShellSession session;
  const auto started = std::chrono::steady_clock::now();
  auto shell = session.start_echo();

  auto painted = shell->wait_line_starting("[webui:info] first-paint");
  ASSERT_TRUE(painted) << "page never painted";
  const auto first_paint_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::printf("cold start to first paint: %lld ms\n", static_cast<long long>(first_paint_ms));
  RecordProperty("first_paint_ms", static_cast<int>(first_paint_ms));

  // Two frames out through rpc_send, back on the channel in order.
  EXPECT_TRUE(shell->wait_line_starting("[webui:info] echo 1,2,3 | 4,5"));

  X11Probe x(session.display());
  ASSERT_TRUE(x.connected());
  auto window = wait_window(x);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_viewable(x, *window, true));
  Screenshot shot = x.grab();
  ASSERT_GT(shot.width, 1000);
  shot.save_png(std::filesystem::path(VELK_SHELL_ARTEFACT_DIR) / "shell-window.png");
  // The window is undecorated at the origin, 1200 × 800, filled by the page.
  EXPECT_EQ(shot.at(600, 400), kTestPageBackground);
  EXPECT_EQ(shot.at(1150, 750), kTestPageBackground);
  EXPECT_EQ(shot.at(1300, 850), (Rgb{0, 0, 0}));  // outside the window
}

TEST(ShellProcess, PageMayUseGrantedShellCommandsOnlyAndCannotLeaveOurOrigin) {
  ShellSession session;
  session.env["VELK_SHELL_TEST_MOCK_CAPTURE"] = "1";
  auto shell = session.start_echo();
  EXPECT_TRUE(shell->wait_line_starting("[webui:info] grant is_maximized ok false"));
  EXPECT_TRUE(shell->wait_line_starting("[webui:info] grant set_title refused plugin:window|set_title not allowed"));
  EXPECT_TRUE(shell->wait_line_starting("[webui:info] grant open_url http refused url not allowed"));
  EXPECT_TRUE(shell->wait_line_starting("[webui:info] command dashboard_close refused command dashboard_close not found"));
  EXPECT_TRUE(shell->wait_line_starting("[webui:info] camera granted"));
  EXPECT_TRUE(shell->wait_line_starting("[shell] blocked navigation to https://127.0.0.1:39999/away"));
  EXPECT_TRUE(shell->wait_line_starting("[webui:info] still-here velk://app/index.html"));
  // An outside link goes to the system opener; with none installed the
  // address is offered to copy and the page stays.
  EXPECT_TRUE(shell->wait_line_starting("[shell] could not open https://127.0.0.1:39999/outside"));
  EXPECT_TRUE(shell->wait_line_starting("[webui:info] link-clicked velk://app/index.html"));
}

TEST(ShellProcess, TrayItemIsOnTheSessionBusAndQuitEndsWithStatusZero) {
  ShellSession session;
  auto shell = session.start_echo();
  ASSERT_TRUE(shell->wait_line_starting("[webui:info] first-paint"));

  auto props = session.gdbus({"--dest", tray_name(*shell), "--object-path", "/StatusNotifierItem", "--method",
                              "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
  ASSERT_TRUE(props);
  EXPECT_TRUE(contains(*props, "'Id': <'velk-dashboard-tray'>")) << *props;
  EXPECT_TRUE(contains(*props, "'Title': <'Velk'>"));
  EXPECT_TRUE(contains(*props, "'ItemIsMenu': <false>"));
  EXPECT_TRUE(contains(*props, "'Menu': <objectpath '/MenuBar'>"));
  EXPECT_TRUE(contains(*props, "'IconPixmap': <[(22, 22, [byte"));
  EXPECT_TRUE(std::regex_search(*props, std::regex("'ToolTip': <\\('', \\[.*\\], 'Velk', ''\\)>")));

  auto layout = session.gdbus({"--dest", tray_name(*shell), "--object-path", "/MenuBar", "--method",
                               "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"});
  ASSERT_TRUE(layout);
  const auto show_at = layout->find("'Show Velk'");
  const auto quit_at = layout->find("'Quit Velk'");
  ASSERT_NE(show_at, std::string::npos) << *layout;
  ASSERT_NE(quit_at, std::string::npos);
  EXPECT_LT(show_at, quit_at);
  auto quit = menu_id(*layout, "Quit Velk");
  ASSERT_TRUE(quit);

  session.gdbus({"--dest", tray_name(*shell), "--object-path", "/MenuBar", "--method",
                 "com.canonical.dbusmenu.Event", "--", *quit, "clicked", "<0>", "0"});
  EXPECT_EQ(shell->wait_exit(), 0);
}

TEST(ShellProcess, CloseHidesTheWindowAndTheTrayBringsItBack) {
  ShellSession session;
  FakeTrayHost host(session.bus_address());
  ASSERT_TRUE(host.wait_owned());
  X11Probe x(session.display());
  std::unique_ptr<Child> shell;
  unsigned long window = 0;
  ASSERT_NO_FATAL_FAILURE(start_shown_echo(session, x, &shell, &window));

  x.request_close(window);
  ASSERT_TRUE(wait_viewable(x, window, false)) << "close did not hide the window";
  EXPECT_FALSE(shell->wait_exit(300ms)) << "the process must keep running";

  auto activate = [&] {
    return session.gdbus({"--dest", tray_name(*shell), "--object-path", "/StatusNotifierItem", "--method",
                          "org.kde.StatusNotifierItem.Activate", "--", "0", "0"});
  };
  ASSERT_TRUE(activate());  // left click: hidden -> shown
  EXPECT_TRUE(wait_viewable(x, window, true));
  ASSERT_TRUE(activate());  // left click: shown -> hidden
  EXPECT_TRUE(wait_viewable(x, window, false));
  // A secondary click changes nothing.
  ASSERT_TRUE(session.gdbus({"--dest", tray_name(*shell), "--object-path", "/StatusNotifierItem", "--method",
                             "org.kde.StatusNotifierItem.SecondaryActivate", "--", "0", "0"}));
  EXPECT_FALSE(wait_viewable(x, window, true, 20));

  auto layout = session.gdbus({"--dest", tray_name(*shell), "--object-path", "/MenuBar", "--method",
                               "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"});
  ASSERT_TRUE(layout);
  auto show = menu_id(*layout, "Show Velk");
  ASSERT_TRUE(show);
  session.gdbus({"--dest", tray_name(*shell), "--object-path", "/MenuBar", "--method",
                 "com.canonical.dbusmenu.Event", "--", *show, "clicked", "<0>", "0"});
  EXPECT_TRUE(wait_viewable(x, window, true));
  EXPECT_EQ(host.registered(), tray_name(*shell) + "\n");
}

// On a desktop without a tray host nothing could bring a hidden window
// back: closing it ends the program, with status 0. So does closing it
// after the host has gone.
TEST(ShellProcess, CloseWithoutATrayHostEndsTheProgramWithStatusZero) {
  for (bool host_left : {false, true}) {
    SCOPED_TRACE(host_left ? "the tray host left" : "no tray host");
    ShellSession session;
    auto host = std::make_unique<FakeTrayHost>(session.bus_address());
    if (host_left) {
      ASSERT_TRUE(host->wait_owned());
    } else {
      host.reset();
    }
    X11Probe x(session.display());
    std::unique_ptr<Child> shell;
    unsigned long window = 0;
    ASSERT_NO_FATAL_FAILURE(start_shown_echo(session, x, &shell, &window));
    if (host_left) {
      for (int i = 0; i < 2400 && host->registered().empty(); ++i) ::usleep(25'000);
      const std::string item = host->registered();
      ASSERT_FALSE(item.empty());
      host.reset();
      // The program hears the host leave from the bus and shows nothing of
      // it: a round trip to it behind that news says it has been heard.
      ASSERT_TRUE(session.tray_item_caught_up(item));
    }
    x.request_close(window);
    EXPECT_EQ(shell->wait_exit(), 0);
  }
}

TEST(ShellProcess, WindowOpensWithItsSavedGeometry) {
  ShellSession session;
  const auto state = session.root() / "config" / "org.velk.dashboard" / ".window-state.json";
  std::filesystem::create_directories(state.parent_path());
  std::ofstream(state) << R"({"main":{"x":60,"y":40,"width":700,"height":500,"maximized":false}})";
  X11Probe x(session.display());
  std::unique_ptr<Child> shell;
  unsigned long window = 0;
  ASSERT_NO_FATAL_FAILURE(start_shown_echo(session, x, &shell, &window));
  auto g = x.geometry(window);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::array<int, 4>{60, 40, 700, 500}));
}

// A loopback page of another origin, shown through the test hook, tries the
// application's commands straight through the message handler.
TEST(ShellProcess, PageOfAnotherOriginCannotReachTheBackend) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(::listen(server, 8), 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::atomic<bool> stop{false};
  std::mutex requests_mu;
  std::vector<std::string> requests;
  std::thread serve([&] {
    const std::string page =
        "<!doctype html><html><body><script>"
        "const h = window.webkit.messageHandlers.velk;"
        "h.postMessage({cmd: 'rpc_init', json: JSON.stringify({channel: '__CHANNEL__:1'})}).catch(() => {});"
        "h.postMessage({cmd: 'rpc_send', bytes: 'AQIDBAUGBw=='}).catch(() => {});"
        "h.postMessage({cmd: 'webui_log', json: JSON.stringify({msg: 'foreign'})}).catch(() => {});"
        "navigator.mediaDevices.getUserMedia({video: true}).then(() => 'granted', (e) => 'refused-' + e.name)"
        "  .then((r) => fetch('/camera/' + r));"
        "</script></body></html>";
    while (!stop) {
      const int c = ::accept(server, nullptr, nullptr);
      if (c < 0) break;
      char buf[4096];
      const ssize_t n = ::read(c, buf, sizeof(buf));
      if (n > 0) {
        std::lock_guard lock(requests_mu);
        const std::string head(buf, static_cast<std::size_t>(n));
        requests.push_back(head.substr(0, head.find('\r')));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    }
  });

  ShellSession session;
  session.env["VELK_SHELL_TEST_NAVIGATE"] = origin + "/";
  session.env["VELK_SHELL_TEST_MOCK_CAPTURE"] = "1";
  auto shell = session.start_echo();
  EXPECT_TRUE(shell->wait_line_starting("[shell] refused rpc_send from " + origin + "/"));
  EXPECT_TRUE(shell->wait_line_starting("[shell] refused rpc_init from " + origin + "/"));
  EXPECT_TRUE(shell->wait_line_starting("[shell] refused webui_log from " + origin + "/"));
  // Nothing the foreign page sent reached the application (our own page
  // sends frames of 3 and 2 bytes, the foreign one 7).
  for (const auto& line : shell->lines()) {
    EXPECT_NE(line, "[echo] rpc_send 7 bytes");
    EXPECT_FALSE(contains(line, "foreign")) << line;
  }

  // Camera and microphone are for our own page only.
  bool camera_answered = false;
  for (int i = 0; i < 1200 && !camera_answered; ++i) {
    {
      std::lock_guard lock(requests_mu);
      for (const auto& r : requests) {
        if (r.rfind("GET /camera/", 0) == 0) {
          EXPECT_EQ(r, "GET /camera/refused-NotAllowedError HTTP/1.1");
          camera_answered = true;
        }
      }
    }
    ::usleep(50'000);
  }
  EXPECT_TRUE(camera_answered);

  stop = true;
  ::shutdown(server, SHUT_RDWR);
  ::close(server);
  serve.join();
}

// The program itself with the dashboard backend, started as scripts/run
// starts it. Its embedded core listens and announces itself, so it runs in
// a network namespace of its own with only loopback.
TEST(ShellProcess, ProgramStartsAndItsWindowMaps) {
#ifndef VELK_PROGRAM_BIN
  GTEST_SKIP() << "the velk program is not part of this build (no dashboard backend yet)";
#else
  if (std::system("unshare -n true") != 0) GTEST_SKIP() << "cannot make a network namespace here";
  ShellSession session;
  session.env["VELK_KEYSTORE"] = "off";
  auto velk = session.start({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\"", VELK_PROGRAM_BIN});
  X11Probe x(session.display());
  auto window = wait_window(x);
  if (!window) {
    for (const auto& line : velk->lines()) std::fprintf(stderr, "velk: %s\n", line.c_str());
  }
  ASSERT_TRUE(window) << "no window";
  EXPECT_TRUE(wait_viewable(x, *window, true));
  EXPECT_FALSE(velk->wait_line_starting("[fatal]", 0ms));
#endif
}

// The program turned away by the single-instance check: by a core that
// already answers on its socket, and by another Velk holding the state
// directory that does not answer when asked to show its window. Both get
// the same line, the dialog "Velk can't start" and status 1, and write no
// file. In a network namespace of its own, like the program above, in case
// a refusal were missed and the core started.
TEST(ShellProcess, ProgramTurnedAwayShowsTheDialogAndWritesNothing) {
#ifndef VELK_PROGRAM_BIN
  GTEST_SKIP() << "the velk program is not part of this build (no dashboard backend yet)";
#else
  if (std::system("unshare -n true") != 0) GTEST_SKIP() << "cannot make a network namespace here";
  enum class Holder { CoreOnTheSocket, VelkOnTheStateDirectory };
  for (Holder holder : {Holder::CoreOnTheSocket, Holder::VelkOnTheStateDirectory}) {
    SCOPED_TRACE(holder == Holder::CoreOnTheSocket ? "core on the socket" : "Velk on the state directory");
    ShellSession session;
    session.env["VELK_KEYSTORE"] = "off";
    // Up long enough to be seen from outside.
    session.env["VELK_SHELL_TEST_DISMISS_MS"] = "2000";
    int held = -1;
    if (holder == Holder::CoreOnTheSocket) {
      held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, session.socket_path().c_str(), sizeof(addr.sun_path) - 1);
      ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      ASSERT_EQ(::listen(held, 4), 0);
    } else {
      // The lock the running Velk holds on its state directory, beside the
      // socket, with no core answering yet.
      const auto state_dir = session.socket_path().parent_path() / "core";
      std::filesystem::create_directories(state_dir);
      held = ::open((state_dir / "velk.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }

    auto velk = session.start({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\"", VELK_PROGRAM_BIN});
    X11Probe x(session.display());
    bool dialog = false;
    std::optional<int> status;
    while (!dialog && !status) {
      dialog = x.find_window("Velk can't start").has_value();
      status = velk->wait_exit(25ms);
    }
    EXPECT_TRUE(dialog);
    if (!status) status = velk->wait_exit();
    EXPECT_EQ(status, 1);
    ::close(held);
    auto refusal = velk->wait_line_starting("[velk] refusing to start: ", 0ms);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "[velk] refusing to start: A velk-core is already running on " +
                            session.socket_path().string() + ".");
    EXPECT_FALSE(velk->wait_line_starting("[fatal]", 0ms));
    for (const char* dir : {"config", "data", "home"}) {
      EXPECT_TRUE(no_files_under(session.root() / dir)) << dir << " was written";
    }
  }
#endif
}

}  // namespace
}  // namespace velk::shell::testing
