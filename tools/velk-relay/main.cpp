// velk-relay HOST:PORT: the test relay server (see relay_server.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "relay_server.h"

namespace {

// The caller picks the stream: stdout when help was asked for, stderr when the command line is
// refused.
void usage(FILE* out) {
  fprintf(out,
          "Usage: velk-relay [--keepalive SECONDS] HOST:PORT\n"
          "\n"
          "A TEST relay server for Velk cores: a test double and a way to try two\n"
          "devices that cannot reach each other directly. It is NOT a production\n"
          "relay: it authenticates nobody, limits nothing and runs in one thread.\n"
          "\n"
          "It listens on HOST:PORT (an IPv4 address; port 0 picks a free one and\n"
          "prints it). Cores register with it over a control connection and are\n"
          "told when a peer waits; the peer's connection is then joined to a\n"
          "session connection from the core. The cores still authenticate and\n"
          "encrypt end to end: the relay sees only ciphertext.\n"
          "\n"
          "  --keepalive SECONDS  keep-alive interval on control connections\n"
          "                       (default 15; cores drop a relay silent for 45)\n"
          "  --help               this text\n"
          "\n"
          "Point a core at it with relay.add \"HOST:PORT\" or the \"relay\" list of\n"
          "its velk.conf; HOST must be an address both devices can reach.\n");
}

}  // namespace

// Exits with 0 after help, 2 for a bad command line and 1 when the address cannot be bound.
int main(int argc, char** argv) {
  velk_relay_server::options options;
  std::string endpoint;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    // As the last argument, with no value behind it, --keepalive fails this test and ends at the
    // usage text below.
    if (arg == "--keepalive" && i + 1 < argc) {
      long seconds = strtol(argv[++i], nullptr, 10);
      // Text without a leading number parses as 0 and is refused too. The top value stays under
      // the 45 seconds of silence after which cores drop a relay.
      if (seconds < 1 || seconds > 44) {
        fprintf(stderr, "velk-relay: --keepalive takes 1..44 seconds\n");
        return 2;
      }
      options.keepalive_ms = static_cast<uint32_t>(seconds) * 1000;
      continue;
    }
    // Refuses a second endpoint as well as an unknown option.
    if (!endpoint.empty() || arg.rfind("-", 0) == 0) {
      usage(stderr);
      return 2;
    }
    endpoint = arg;
  }
  if (endpoint.empty()) {
    usage(stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  velk_relay_server server(options);
  // listen() has already printed the reason.
  if (!server.listen(endpoint)) return 1;
  std::string host = endpoint.substr(0, endpoint.rfind(':'));
  printf("velk-relay (test relay) listening on %s:%u\n", host.c_str(), server.port());
  // Piped stdout is block-buffered and run() does not return until stopped, so a reader waiting
  // for the port would otherwise see nothing.
  fflush(stdout);
  server.run();
  return 0;
}
