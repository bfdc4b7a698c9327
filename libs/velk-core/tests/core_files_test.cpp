// A host that replaces the file hooks holds every file of the core: the
// settings, the identity and request stores and the app records are written,
// read back and moved aside through the hooks alone, here over files kept in
// memory, with the POSIX semantics of the hooks: open never creates, create
// only makes a new file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"
#include "velk/core/app/app_store.h"
#include "velk/core/cbor.h"
#include "velk/core/config.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/request_store.h"
#include "velk/core/identity_service.h"

namespace {

using bytes = std::vector<uint8_t>;

// Files by name, without folders: "./x" and "x" are one file.
struct memory_files {
  struct handle {
    std::string name;
    size_t at = 0;
  };
  std::map<std::string, bytes> files;
  std::map<int, handle> handles;
  int next_fd = 1000;

  static std::string name_of(const char* path) {
    std::string p = path;
    return p.rfind("./", 0) == 0 ? p.substr(2) : p;
  }
};
memory_files g_files;

int memory_handle(const std::string& name) {
  g_files.handles[g_files.next_fd] = {name, 0};
  return g_files.next_fd++;
}
int memory_open(const char* path) {
  std::string name = memory_files::name_of(path);
  if (g_files.files.count(name) == 0) {
    errno = ENOENT;
    return -1;
  }
  return memory_handle(name);
}
int memory_create(const char* path) {
  std::string name = memory_files::name_of(path);
  if (!g_files.files.emplace(name, bytes{}).second) {
    errno = EEXIST;
    return -1;
  }
  return memory_handle(name);
}
ssize_t memory_read(int fd, void* buffer, size_t length) {
  memory_files::handle& h = g_files.handles.at(fd);
  const bytes& file = g_files.files[h.name];
  size_t n = h.at < file.size() ? std::min(length, file.size() - h.at) : 0;
  std::memcpy(buffer, file.data() + h.at, n);
  h.at += n;
  return static_cast<ssize_t>(n);
}
ssize_t memory_write(int fd, const void* buffer, size_t length) {
  memory_files::handle& h = g_files.handles.at(fd);
  bytes& file = g_files.files[h.name];
  if (file.size() < h.at + length) file.resize(h.at + length);
  std::memcpy(file.data() + h.at, buffer, length);
  h.at += length;
  return static_cast<ssize_t>(length);
}
off_t memory_lseek(int fd, off_t offset, int whence) {
  memory_files::handle& h = g_files.handles.at(fd);
  off_t base = whence == SEEK_END ? static_cast<off_t>(g_files.files[h.name].size())
                                  : whence == SEEK_CUR ? static_cast<off_t>(h.at) : 0;
  h.at = static_cast<size_t>(base + offset);
  return static_cast<off_t>(h.at);
}
int memory_close(int fd) { return g_files.handles.erase(fd) == 1 ? 0 : -1; }
int memory_rename(const char* from, const char* to) {
  auto found = g_files.files.find(memory_files::name_of(from));
  if (found == g_files.files.end()) {
    errno = ENOENT;
    return -1;
  }
  bytes content = std::move(found->second);
  g_files.files.erase(found);
  g_files.files[memory_files::name_of(to)] = std::move(content);
  return 0;
}
int memory_remove(const char* path) {
  if (g_files.files.erase(memory_files::name_of(path)) == 1) return 0;
  errno = ENOENT;
  return -1;
}
int memory_sync(int) { return 0; }

class CoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    g_files = memory_files{};
    velk_fs_set_open(memory_open);
    velk_fs_set_create(memory_create);
    velk_fs_set_read(memory_read);
    velk_fs_set_write(memory_write);
    velk_fs_set_lseek(memory_lseek);
    velk_fs_set_close(memory_close);
    velk_fs_set_rename(memory_rename);
    velk_fs_set_remove(memory_remove);
    velk_fs_set_sync(memory_sync);
  }
  void TearDown() override {
    velk_app_perms_reset();
    velk_platform_install_defaults();
  }

  // A certificate {data: exported identity} of a remote identity.
  static bytes cert_of(uint8_t tag) {
    uint8_t inner[256];
    velk_cbor_writer w;
    velk_cbor_writer_init(&w, inner, sizeof inner);
    uint8_t id[32];
    std::memset(id, tag, 32);
    velk_cbor_append_bytes(&w, "uid", id, 32);
    velk_cbor_append_string(&w, "name", "remote");
    velk_cbor_open_array(&w, "signers");
    velk_cbor_open_map_item(&w);
    velk_cbor_append_bytes(&w, "pubkey", id, 32);
    velk_cbor_close_map(&w);
    velk_cbor_close_array(&w);
    size_t n = velk_cbor_writer_finish(&w);
    uint8_t outer[320];
    velk_cbor_writer_init(&w, outer, sizeof outer);
    velk_cbor_append_bytes(&w, "data", inner, n);
    return bytes(outer, outer + velk_cbor_writer_finish(&w));
  }

  velk_test::log_capture log;
  velk_test::temp_dir dir;
};

TEST_F(CoreFiles, EveryStoreIsWrittenAndReadThroughTheHooks) {
  auto core = velk_test::make_core();
  velk_identity me;
  std::memset(me.uid, 0x11, 32);
  velk_copy_text(me.name, sizeof me.name, "me");
  ASSERT_EQ(velk_identity_save(velk_core_identities(core.get()), &me), 0);
  bytes cert = cert_of(0x22);
  ASSERT_NE(velk_request_add_incoming(velk_core_requests(core.get()), me.uid, cert.data(), cert.size(), nullptr, 0),
            nullptr);
  const uint8_t wsid[32] = {0x33};
  const char protocols[1][11] = {"notes"};
  ASSERT_NE(velk_app_perm_set(core.get(), wsid, "notes", protocols, 1, 0), nullptr);

  for (const char* name : {"velk_identity_db.cbor", "velk_requests.db", "velk_apps.db"}) {
    EXPECT_FALSE(g_files.files[name].empty()) << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a file went past the hooks";

  // Read back from the hooks alone, by a core that starts afresh.
  velk_app_perms_reset();
  auto again = velk_test::make_core();
  EXPECT_EQ(velk_identity_db_reload(velk_core_identities(again.get())), 1);
  EXPECT_NE(velk_identity_find(velk_core_identities(again.get()), me.uid), nullptr);
  EXPECT_EQ(velk_request_db_load(velk_core_requests(again.get())), 1);
  EXPECT_EQ(velk_app_db_load(again.get()), 0);
  EXPECT_NE(velk_app_perm_find(again.get(), wsid), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Reads only read: a first start reads no file into being, and the
// settings file is written as a whole once the defaults are settled.
TEST_F(CoreFiles, ReadingMissingFilesCreatesNone) {
  auto core = velk_test::make_core();
  EXPECT_EQ(velk_identity_db_reload(velk_core_identities(core.get())), 0);
  EXPECT_EQ(velk_request_db_load(velk_core_requests(core.get())), 0);
  EXPECT_EQ(velk_app_db_load(core.get()), 0);
  EXPECT_TRUE(g_files.files.empty());
  EXPECT_EQ(velk_core_config_load(core.get()), -2);
  EXPECT_EQ(g_files.files.size(), 1u);
  EXPECT_FALSE(g_files.files["velk.conf"].empty());
}

// Unusable files are moved aside within the hooked files, and a name that
// holds an earlier bad copy is not replaced.
TEST_F(CoreFiles, UnusableFilesAreMovedAsideThroughTheHooks) {
  g_files.files["velk_identity_db.cbor.bad"] = {1};
  for (const char* name : {"velk_identity_db.cbor", "velk_requests.db", "velk_apps.db"}) {
    g_files.files[name] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  }
  auto core = velk_test::make_core();
  EXPECT_EQ(velk_identity_db_reload(velk_core_identities(core.get())), -1);
  EXPECT_EQ(velk_request_db_load(velk_core_requests(core.get())), 0);
  EXPECT_EQ(velk_app_db_load(core.get()), -1);
  EXPECT_EQ(g_files.files["velk_identity_db.cbor.bad"], bytes{1});
  for (const char* name : {"velk_identity_db.cbor.bad.1", "velk_requests.db.bad", "velk_apps.db.bad"}) {
    EXPECT_EQ(g_files.files[name].size(), 6u) << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
