// velk-directory HOST:PORT [--cert FILE --key FILE]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "directory_server.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: velk-directory HOST:PORT [--cert FILE --key FILE]\n"
               "A test directory for Velk: publications live in memory and are lost when it\n"
               "stops. For test suites and for trying two devices; not a production directory.\n"
               "With --cert and --key it serves wss:// (PEM files), else ws://.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  velk::directory_server::ServerOptions options;
  std::string where = argv[1];
  // The last colon, because an IPv6 host has colons of its own.
  const auto colon = where.rfind(':');
  if (colon == std::string::npos) {
    usage();
    return 2;
  }
  options.host = where.substr(0, colon);
  // "[::1]:8080" leaves "[::1]" here, 5 characters, and substr(1, 3) makes it "::1", the form
  // make_address() accepts.
  if (options.host.size() > 2 && options.host.front() == '[') options.host = options.host.substr(1, options.host.size() - 2);
  try {
    const unsigned long port = std::stoul(where.substr(colon + 1));
    // Without this test the cast would wrap: 70000 would become port 4464. The throw joins
    // stoul()'s own errors in the handler below.
    if (port > 65535) throw std::out_of_range("port");
    options.port = static_cast<std::uint16_t>(port);
  } catch (const std::exception&) {
    usage();
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    // A flag given last, with no value after it, fails the i + 1 test and ends in the usage text.
    if (std::strcmp(argv[i], "--cert") == 0 && i + 1 < argc) {
      options.cert_file = argv[++i];
    } else if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
      options.key_file = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  if (options.cert_file.empty() != options.key_file.empty()) {
    usage();
    return 2;
  }
  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit this mask. If one had the signals unblocked, their default action could end
  // the process before sigwait() took them and stop() ran.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto server = velk::directory_server::DirectoryServer::start(options);
  if (!server) {
    std::fprintf(stderr, "velk-directory: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("velk-directory: listening on %s://%s:%u\n", options.cert_file.empty() ? "ws" : "wss",
              options.host.c_str(), static_cast<unsigned>((*server)->port()));
  // Output to a pipe is buffered in blocks, so a script waiting for the port would otherwise see
  // nothing.
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);
  (*server)->stop();
  return 0;
}
