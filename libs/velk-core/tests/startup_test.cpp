// The built velk-core started in a private directory: its start-up lines,
// the settings file it writes and keeps, and the files it refuses to lose.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "child_process.h"
#include "test_support.h"
#include "velk/core/cbor.h"
#include "velk/core/config.h"
#include "velk/core/config_format.h"
#include "velk/core/ed25519.h"
#include "velk/core/state_lock.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

const char kLastStartupLine[] = "ICE off (-n)\n";

bytes read_test_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_test_file(const fs::path& path, const bytes& content) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

struct settings {
  std::string version;
  bytes id;
  bytes seed;
  std::string host_name;
};

settings decode(const bytes& file) {
  settings s;
  velk_cbor_reader r;
  velk_cbor_value v;
  char text[64];
  uint8_t raw[64];
  size_t n = 0;
  if (velk_cbor_find(&r, file.data(), file.size(), "version", &v) == 0 &&
      velk_cbor_copy_string(&v, text, sizeof text, nullptr) == 0) {
    s.version = text;
  }
  if (velk_cbor_find(&r, file.data(), file.size(), "id", &v) == 0 &&
      velk_cbor_copy_bytes(&v, raw, sizeof raw, &n) == 0) {
    s.id.assign(raw, raw + n);
  }
  if (velk_cbor_find(&r, file.data(), file.size(), "hostSeed", &v) == 0 &&
      velk_cbor_copy_bytes(&v, raw, sizeof raw, &n) == 0) {
    s.seed.assign(raw, raw + n);
  }
  if (velk_cbor_find(&r, file.data(), file.size(), "host_name", &v) == 0 &&
      velk_cbor_copy_string(&v, text, sizeof text, nullptr) == 0) {
    s.host_name = text;
  }
  return s;
}

// Runs a core until its start-up is over, checks that it keeps serving its
// loop, then ends it.
std::string run_core(const velk_test::temp_dir& dir) {
  std::string socket = (dir.path() / "c.sock").string();
  velk_test::core_process core({"-n", "-b", "-l", "-p", "0", "-t", "unix:" + socket}, dir.path());
  EXPECT_TRUE(core.wait_for_output(kLastStartupLine)) << core.out() << core.err();
  EXPECT_TRUE(core.running()) << core.out() << core.err();
  core.kill_now();
  return core.out();
}

TEST(Startup, FirstStartMakesHostKeyAndRestartKeepsIt) {
  velk_test::temp_dir dir;
  std::string first = run_core(dir);
  EXPECT_EQ(first.rfind("Nearby broadcast disabled\nNearby listen disabled\nCreating new host key\nNew host id: ", 0),
            0u)
      << first;

  fs::path conf = dir.path() / "velk.conf";
  struct stat st{};
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(fs::exists(dir.path() / velk_conf::kTempFileName));

  bytes file = read_test_file(conf);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.front(), 0xbf);  // an indefinite-length map
  settings s = decode(file);
  EXPECT_EQ(s.version, "v0.2.1");
  ASSERT_EQ(s.seed.size(), 32u);
  ASSERT_EQ(s.id.size(), 32u);
  uint8_t pub[32], priv[64];
  ed25519_create_keypair(pub, priv, s.seed.data());
  EXPECT_EQ(bytes(pub, pub + 32), s.id);  // the id is the seed's public key
  char machine[256] = {};
  gethostname(machine, sizeof machine - 1);
  EXPECT_EQ(s.host_name, velk_host_name_from_machine(machine));
  char shown[32];
  snprintf(shown, sizeof shown, "New host id: %02x %02x %02x\n", s.id[0], s.id[1], s.id[2]);
  EXPECT_NE(first.find(shown), std::string::npos);

  std::string second = run_core(dir);
  EXPECT_EQ(second.find("Creating new host key"), std::string::npos) << second;
  EXPECT_EQ(decode(read_test_file(conf)).id, s.id);
}

bytes settings_with_seed(size_t seed_length) {
  uint8_t buffer[256];
  bytes seed(seed_length, 0x42);
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_string(&w, "version", "v0.2.1");
  velk_cbor_append_bytes(&w, "id", bytes(32, 1).data(), 32);
  velk_cbor_append_bytes(&w, "hostSeed", seed.data(), seed.size());
  return bytes(buffer, buffer + velk_cbor_writer_finish(&w));
}

TEST(Startup, SeedOfWrongLengthMakesANewHost) {
  velk_test::temp_dir dir;
  write_test_file(dir.path() / "velk.conf", settings_with_seed(31));
  std::string out = run_core(dir);
  EXPECT_NE(out.find("velk.conf: hostSeed has the wrong length; creating a new host key\nCreating new host key\n"),
            std::string::npos)
      << out;
  settings s = decode(read_test_file(dir.path() / "velk.conf"));
  EXPECT_EQ(s.seed.size(), 32u);
  EXPECT_NE(s.id, bytes(32, 1));
}

struct unusable_case {
  const char* name;
  bytes content;
  const char* log_line;  // empty: none expected
  const char* reason;
};

// A file the core cannot use may still hold the only copy of the host seed:
// it is kept as velk.conf.bad, with a line on standard output, and a new
// file is started.
TEST(Startup, UnusableFileIsMovedAsideNotOverwritten) {
  const unusable_case cases[] = {
      {"4097 bytes", bytes(4097, 0xbf), "Configuration load, file too large (4KiB limit). Found: 4097 bytes.\n",
       "velk.conf is larger than 4096 bytes; moved it to velk.conf.bad and starting a new one\n"},
      {"not a map", bytes{'h', 'e', 'l', 'l', 'o'}, "",
       "velk.conf is not a settings map; moved it to velk.conf.bad and starting a new one\n"},
  };
  for (const unusable_case& c : cases) {
    velk_test::temp_dir dir;
    write_test_file(dir.path() / "velk.conf", c.content);
    std::string out = run_core(dir);
    if (*c.log_line) {
      EXPECT_NE(out.find(c.log_line), std::string::npos) << c.name << out;
    }
    EXPECT_NE(out.find(c.reason), std::string::npos) << c.name << out;
    EXPECT_EQ(read_test_file(dir.path() / "velk.conf.bad"), c.content) << c.name;
    EXPECT_EQ(decode(read_test_file(dir.path() / "velk.conf")).seed.size(), 32u) << c.name;
  }
}

// The inodes of the process's sockets that are IPv4 or IPv6 sockets (TCP,
// UDP or raw) in its network namespace: what it bound or connected.
std::vector<std::string> inet_sockets(pid_t pid) {
  std::set<std::string> inodes;
  fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : fs::directory_iterator(fds)) {
    std::error_code ec;
    std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> found;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6", "raw", "raw6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      if (inodes.count(field)) found.push_back(std::string(table) + ": " + line);
    }
  }
  return found;
}

// The server core of `scripts/run --core-only` answers apps on its Unix
// socket and has no network socket at all; the same core asked to accept
// core connections has exactly its listen socket.
TEST(Startup, OfflineCoreBindsOnlyItsAppSocket) {
  struct row {
    std::vector<std::string> extra;
    size_t inet_sockets;
  };
  const row rows[] = {{{"-o"}, 0}, {{"-p", "0"}, 1}};
  for (const row& r : rows) {
    velk_test::temp_dir dir;
    std::string socket = (dir.path() / "c.sock").string();
    std::vector<std::string> args{"-n", "-b", "-l", "-t", "unix:" + socket};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    velk_test::core_process core(args, dir.path());
    ASSERT_TRUE(core.wait_for_output(kLastStartupLine)) << core.out() << core.err();
    std::vector<std::string> found = inet_sockets(core.pid());
    EXPECT_EQ(found.size(), r.inet_sockets) << r.extra[0] << core.out() << testing::PrintToString(found);
    EXPECT_TRUE(fs::exists(socket));
    core.kill_now();
  }
}

bool answers_on(const std::string& socket_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Started from a shell as `velk-core ... <&- >&- 2>&-`, the core's first
// files would take descriptors 0 to 2: velk.conf opened as 0 once counted as
// a failed open, and the core moved it aside and became a new host.
TEST(Startup, ClosedStandardDescriptorsKeepTheHostAndItsFiles) {
  velk_test::temp_dir dir;
  run_core(dir);
  // The lock file names the process that holds the folder: it changes.
  auto before = velk_test::regular_files(dir.path());
  before.erase(kVelkStateLockFile);
  ASSERT_TRUE(before.count("velk.conf"));

  std::string socket = (dir.path() / "c.sock").string();
  fs::remove(socket);
  std::string program = velk_test::core_binary();
  std::vector<std::string> args{program, "-n", "-b", "-l", "-p", "0", "-t", "unix:" + socket};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd = 0; fd <= 2; ++fd) close(fd);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  bool up = false;
  for (int i = 0; i < 1200 && !up; ++i) {
    up = answers_on(socket);
    if (!up) usleep(50'000);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "still running";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ASSERT_TRUE(up) << "the core answered on its socket";

  auto after = velk_test::regular_files(dir.path());
  after.erase(kVelkStateLockFile);
  EXPECT_EQ(after, before);
  const std::string& conf = before.at("velk.conf");
  EXPECT_EQ(decode(read_test_file(dir.path() / "velk.conf")).id, decode(bytes(conf.begin(), conf.end())).id);
}

}  // namespace
