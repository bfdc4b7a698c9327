/*
 * Exercises how a core's settings survive in velk.conf: a core saves them or a test writes the
 * bytes by hand, a core loads them, and the outcome is checked through its fields, the status
 * code, the log and standard output. The file is named relative to the working directory. Some
 * failures come from the file's content, others from replaced velk_fs hooks, which are set without
 * naming a core and therefore have to be put back before the next step. Two further tests cover
 * the host name derived from a machine name and the creation and use of the host key.
 */
#include "velk/core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "test_support.h"
#include "velk/core/cbor.h"
#include "velk/core/config_format.h"
#include "velk/core/ed25519.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const bytes& content) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// The name is cut at the first dot, lowercased, and each run of separators becomes one dash, with
// none kept at the ends. In the non-ASCII case two foreign bytes and the dash form one run of
// three, hence a single dash. The result stops at 47 characters, and "localhost" counts as no
// name.
TEST(HostName, DerivedFromMachineName) {
  const std::pair<std::string, std::string> cases[] = {
      {"My_Laptop.local", "my-laptop"},
      {"--Build--Box--", "build-box"},
      {"localhost", ""},
      {"A.B", "a"},
      {std::string(60, 'Q'), std::string(47, 'q')},
      {"caf\xc3\xa9-bar", "caf-bar"},  // non-ASCII bytes act as separators
      {"", ""},
  };
  for (const auto& [machine, expected] : cases) {
    EXPECT_EQ(velk_host_name_from_machine(machine), expected) << machine;
  }
}

// Members are destroyed in reverse order, so the core goes first, while the log capture and the
// folder still exist.
struct config_fixture : ::testing::Test {
  velk_test::temp_dir dir;
  velk_test::log_capture log;
  std::unique_ptr<velk_core> core = velk_test::make_core();
};

TEST_F(config_fixture, SavedKeyAndNameLoadBackOwnerOnly) {
  uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);
  velk_host_key_from_seed(core.get(), seed);
  snprintf(core->host_name, sizeof core->host_name, "%s", "kitchen");
  ASSERT_GT(velk_core_config_save(core.get()), 0);
  struct stat st{};
  ASSERT_EQ(stat("velk.conf", &st), 0);
  // The mask strips the file type bits from st_mode. The file holds the host seed, so group and
  // others must get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(fs::exists(velk_conf::kTempFileName));

  // A second core starts without the key, so what the checks below find can only have come from
  // the file.
  auto loaded = velk_test::make_core();
  EXPECT_EQ(velk_core_config_load(loaded.get()), 0);
  EXPECT_TRUE(loaded->host_key_present);
  EXPECT_EQ(memcmp(loaded->host_id, core->host_id, 32), 0);
  EXPECT_EQ(memcmp(loaded->host_private_key, core->host_private_key, 64), 0);
  EXPECT_STREQ(loaded->host_name, "kitchen");
}

// One way for a save to fail: inject installs the failing hook, and status and log_line are what
// the save must then report. The lambdas capture nothing, which lets them convert to a plain
// function pointer.
struct failed_save_case {
  const char* name;
  void (*inject)();
  int status;
  const char* log_line;
};

// A failed write must leave the previous file whole: losing it would make
// this core a new host. Each step fails through its platform hook.
TEST_F(config_fixture, FailedWriteKeepsThePreviousFile) {
  // Failing to create the temporary file gives -1; a failure in a later step gives -3. The short
  // write hook stores nothing and reports half the length, so the save must compare the count and
  // not just look for a negative result.
  const failed_save_case cases[] = {
      {"create", [] { velk_fs_set_create([](const char*) { return -1; }); }, -1,
       "could not open configuration db\n"},
      {"short write",
       [] { velk_fs_set_write([](int, const void*, size_t length) -> ssize_t { return static_cast<ssize_t>(length / 2); }); },
       -3, "error writing configuration\n"},
      {"sync", [] { velk_fs_set_sync([](int) { return -1; }); }, -3, "error writing configuration\n"},
      {"rename", [] { velk_fs_set_rename([](const char*, const char*) { return -1; }); }, -3,
       "error writing configuration\n"},
  };
  uint8_t seed[32] = {7};
  velk_host_key_from_seed(core.get(), seed);
  ASSERT_GT(velk_core_config_save(core.get()), 0);
  bytes before = read_file("velk.conf");

  // Makes the settings differ from the saved file. Otherwise a save that wrongly replaced the file
  // could still leave identical bytes and go unnoticed.
  core->host_name[0] = 'x';
  for (const failed_save_case& c : cases) {
    log.clear();
    c.inject();
    EXPECT_EQ(velk_core_config_save(core.get()), c.status) << c.name;
    // All four hooks are restored before the next case. A create hook left failing would make the
    // later cases return -1 instead of reaching their own step.
    velk_fs_set_create(velk_fs_posix_create);
    velk_fs_set_write(velk_fs_posix_write);
    velk_fs_set_sync(velk_fs_posix_sync);
    velk_fs_set_rename(velk_fs_posix_rename);
    EXPECT_EQ(read_file("velk.conf"), before) << c.name;
    EXPECT_FALSE(fs::exists(velk_conf::kTempFileName)) << c.name;
    EXPECT_TRUE(log.contains(c.log_line)) << c.name << ": " << log.str();
  }
}

// A missing file (the first start) is read as an empty one, without the
// read creating it: the settings are written in its place.
TEST_F(config_fixture, EmptyOrMissingFileIsWrittenWithCurrentSettings) {
  // The order matters little to the result, but the second pass must remove the file that the
  // first pass caused to be written.
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "empty");
    if (missing) {
      fs::remove("velk.conf");
    } else {
      write_file("velk.conf", {});
    }
    snprintf(core->host_name, sizeof core->host_name, "%s", "den");
    // Here -2 is not a plain failure: it reports that there were no settings to read, and the file
    // has been written by the time the call returns.
    EXPECT_EQ(velk_core_config_load(core.get()), -2);
    bytes file = read_file("velk.conf");
    velk_cbor_reader r;
    velk_cbor_value v;
    EXPECT_EQ(velk_cbor_find(&r, file.data(), file.size(), "host_name", &v), 0);
    EXPECT_NE(velk_cbor_find(&r, file.data(), file.size(), "hostSeed", &v), 0);  // no key yet
    EXPECT_FALSE(log.contains("Error opening file"));
  }
}

TEST_F(config_fixture, IdWithoutSeedAndRelayList) {
  uint8_t buffer[1024];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_bytes(&w, "id", bytes(32, 9).data(), 32);
  velk_cbor_open_array(&w, "relay");
  velk_cbor_append_text_item(&w, "10.0.0.1:1");
  velk_cbor_append_raw_item(&w, bytes{0x05}.data(), 1);  // a number: skipped
  velk_cbor_append_text_item(&w, std::string(64, '9').c_str());  // too long: skipped
  for (const char* relay : {"10.0.0.2:2", "10.0.0.3:3", "10.0.0.4:4", "10.0.0.5:5", "10.0.0.6:6"}) {
    velk_cbor_append_text_item(&w, relay);
  }
  velk_cbor_close_array(&w);
  write_file("velk.conf", bytes(buffer, buffer + velk_cbor_writer_finish(&w)));

  EXPECT_EQ(velk_core_config_load(core.get()), 0);
  EXPECT_TRUE(log.contains("velk.conf has a host id but no host key; this core becomes a new host\n"));
  EXPECT_FALSE(core->host_key_present);
  ASSERT_EQ(core->relay_endpoint_count, 4);
  EXPECT_STREQ(core->relay_endpoints[0], "10.0.0.1:1");
  EXPECT_STREQ(core->relay_endpoints[3], "10.0.0.4:4");
}

TEST_F(config_fixture, FileThatCannotBeOpenedIsMovedAside) {
  fs::create_directory("velk.conf");  // a folder: not a file to read
  testing::internal::CaptureStdout();
  EXPECT_EQ(velk_core_config_load(core.get()), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log.contains("Error opening file! Configuration could not be loaded! velk.conf\n"));
  EXPECT_EQ(out, "velk.conf could not be opened; moved it to velk.conf.bad and starting a new one\n");
  EXPECT_TRUE(fs::is_directory("velk.conf.bad"));
  // The load left no settings file behind. Asking for the host id creates a key and saves it,
  // which is what brings back a regular velk.conf.
  uint8_t id[32];
  velk_core_host_id(core.get(), id);
  EXPECT_TRUE(fs::is_regular_file("velk.conf"));
}

// The first bad file may hold the only copy of the host seed: a later bad
// file goes beside it, never over it.
TEST_F(config_fixture, SecondBadFileDoesNotReplaceTheFirst) {
  // One byte over the 4096 limit, so the size alone rejects it with -3. The second file is small
  // enough but begins with 'n', 0x6e, which is the head of a CBOR text and not of a map, and gives
  // -1.
  const bytes first(4097, 0x01);
  const bytes second{'n', 'o', 't', ' ', 'a', ' ', 'm', 'a', 'p'};
  write_file("velk.conf", first);
  testing::internal::CaptureStdout();
  EXPECT_EQ(velk_core_config_load(core.get()), -3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "velk.conf is larger than 4096 bytes; moved it to velk.conf.bad and starting a new one\n");

  write_file("velk.conf", second);
  testing::internal::CaptureStdout();
  EXPECT_EQ(velk_core_config_load(core.get()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "velk.conf is not a settings map; moved it to velk.conf.bad.1 and starting a new one\n");
  EXPECT_EQ(read_file("velk.conf.bad"), first);
  EXPECT_EQ(read_file("velk.conf.bad.1"), second);
  EXPECT_FALSE(fs::exists("velk.conf"));
}

// Moving aside goes through the rename hook; when it fails the file stays.
TEST_F(config_fixture, BadFileThatCannotBeMovedStaysInPlace) {
  const bytes content{'h', 'i'};
  write_file("velk.conf", content);
  velk_fs_set_rename([](const char*, const char*) { return -1; });
  testing::internal::CaptureStdout();
  EXPECT_EQ(velk_core_config_load(core.get()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "velk.conf is not a settings map, and it could not be moved to velk.conf.bad\n");
  // The hook would otherwise outlast this test and break renames in later ones.
  velk_fs_set_rename(velk_fs_posix_rename);
  EXPECT_EQ(read_file("velk.conf"), content);
  EXPECT_FALSE(fs::exists("velk.conf.bad"));
}

TEST_F(config_fixture, HostIdIsCreatedOnceAndSigns) {
  uint8_t first[32], again[32], sig[64];
  EXPECT_EQ(velk_core_host_id(core.get(), first), 32);
  EXPECT_TRUE(log.contains("Creating new host key\n"));
  // Drops the creation line logged by the first call, so that the check below sees only what
  // signing and the second call log.
  log.clear();
  velk_core_host_sign(core.get(), reinterpret_cast<const uint8_t*>("hi"), 2, sig);
  EXPECT_EQ(velk_core_host_id(core.get(), again), 32);
  EXPECT_EQ(memcmp(first, again, 32), 0);
  EXPECT_FALSE(log.contains("Creating new host key"));
  // The host id serves directly as the Ed25519 public key, so a signature can be verified with the
  // id alone.
  EXPECT_EQ(ed25519_verify(sig, reinterpret_cast<const uint8_t*>("hi"), 2, first), 1);
}

}  // namespace

namespace {

// Builds a settings map whose only entry is the relay list. The encoded result has to fit the
// 1024-byte buffer.
bytes relay_file(const std::vector<const char*>& relays) {
  uint8_t buffer[1024];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_open_array(&w, "relay");
  for (const char* relay : relays) velk_cbor_append_text_item(&w, relay);
  velk_cbor_close_array(&w);
  return bytes(buffer, buffer + velk_cbor_writer_finish(&w));
}

// A save that has no relay client for an endpoint (no identity yet, -n) used
// to write an empty list: renaming the host lost every configured relay.
TEST_F(config_fixture, SaveKeepsConfiguredRelaysWithoutClients) {
  // No relay client is ever created in this test, so the save can take the endpoints only from the
  // list the load filled.
  write_file("velk.conf", relay_file({"10.0.0.1:40000", "10.0.0.2:40001"}));
  ASSERT_EQ(velk_core_config_load(core.get()), 0);
  snprintf(core->host_name, sizeof core->host_name, "%s", "renamed");  // host.setName
  ASSERT_GT(velk_core_config_save(core.get()), 0);

  auto again = velk_test::make_core();
  ASSERT_EQ(velk_core_config_load(again.get()), 0);
  EXPECT_STREQ(again->host_name, "renamed");
  ASSERT_EQ(again->relay_endpoint_count, 2);
  EXPECT_STREQ(again->relay_endpoints[0], "10.0.0.1:40000");
  EXPECT_STREQ(again->relay_endpoints[1], "10.0.0.2:40001");

  // relay.remove drops a configured endpoint for good.
  const uint8_t first[4] = {10, 0, 0, 1};
  // Forgetting changes the core in memory; the save after it carries the removal into the file,
  // and the third core proves it by loading afresh.
  velk_core_forget_relay_endpoint(again.get(), first, 40000);
  ASSERT_GT(velk_core_config_save(again.get()), 0);
  auto third = velk_test::make_core();
  ASSERT_EQ(velk_core_config_load(third.get()), 0);
  ASSERT_EQ(third->relay_endpoint_count, 1);
  EXPECT_STREQ(third->relay_endpoints[0], "10.0.0.2:40001");
}

// The file lists an endpoint once per identity it serves: with three
// identities on four endpoints the repeats must not push the last ones out.
TEST_F(config_fixture, RepeatedRelayEndpointsTakeOnePlace) {
  write_file("velk.conf", relay_file({"10.0.0.1:1", "10.0.0.1:1", "10.0.0.1:1", "10.0.0.2:2", "10.0.0.2:2",
                                      "10.0.0.3:3", "10.0.0.4:4", "10.0.0.5:5"}));
  ASSERT_EQ(velk_core_config_load(core.get()), 0);
  ASSERT_EQ(core->relay_endpoint_count, 4);
  EXPECT_STREQ(core->relay_endpoints[0], "10.0.0.1:1");
  EXPECT_STREQ(core->relay_endpoints[1], "10.0.0.2:2");
  EXPECT_STREQ(core->relay_endpoints[3], "10.0.0.4:4");
}

}  // namespace
