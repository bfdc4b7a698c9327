// velk-keyring-prompter: stands in for the person who answers the keyring's
// questions. Runs inside a private session bus with no Secret Service yet:
//
//   velk-keyring-prompter ANSWER COMMAND...
//
// starts gcr's scripted prompter, which answers the next password question
// with ANSWER ("password:TEXT" types TEXT, "cancel" cancels), starts
// gnome-keyring (secrets only) with that prompter, waits for it to hold
// its name on the bus, runs COMMAND and exits with its status. Writes
// "[prompter] asked" to standard error when the question was asked.
#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <string_view>

extern char** environ;

namespace {

// Runs argv and waits for it; `quiet` sends its standard output away.
int run(char** argv, bool quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "[prompter] cannot start %s\n", argv[0]);
    return 127;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: velk-keyring-prompter password:TEXT|cancel COMMAND...\n");
    return 2;
  }
  const std::string_view answer = argv[1];
  const char* name = gcr_mock_prompter_start();
  if (answer.substr(0, 9) == "password:") {
    const std::string password(answer.substr(9));
    gcr_mock_prompter_expect_password_ok(password.c_str(), nullptr);
  } else {
    gcr_mock_prompter_expect_password_cancel();
  }
  setenv("GNOME_KEYRING_TEST_PROMPTER", name, 1);

  char daemon[] = "gnome-keyring-daemon", start[] = "--start", secrets[] = "--components=secrets";
  char* daemon_argv[] = {daemon, start, secrets, nullptr};
  if (int status = run(daemon_argv, true); status != 0) return status;
  // Only once the daemon holds the Secret Service's name: asked before, the
  // bus would start a second daemon beside it.
  char gdbus[] = "gdbus", wait_for[] = "wait", session[] = "--session", bound[] = "--timeout=300",
       service[] = "org.freedesktop.secrets";
  char* wait_argv[] = {gdbus, wait_for, session, bound, service, nullptr};
  if (int status = run(wait_argv, true); status != 0) return status;

  const int status = run(argv + 2, false);
  if (!gcr_mock_prompter_is_expecting()) std::fprintf(stderr, "[prompter] asked\n");
  gcr_mock_prompter_stop();
  return status;
}
