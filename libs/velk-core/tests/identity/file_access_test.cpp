// Reading a store file never needs to write it: a file the core may read but
// not write is loaded, a read creates nothing, and a save writes only a file
// it created itself. The cases run in a child process as "nobody" when the
// tests run as root, since root reads and writes a mode 0400 file alike.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "store_fixture.h"
#include "velk/core/identity/identity_format.h"

namespace {

namespace fs = std::filesystem;
namespace f = velk_identity_format;

// What the child saw, sent back through a pipe.
struct access_outcome {
  int loaded = -9;
  int file_after_load = -9;  // 1 when the identities file exists after the load
  int saved = -9;
};

// Runs `work` in a child process, as nobody when this process is root.
// False (with the reason) when the child could not run it.
bool run_unprivileged(const std::function<access_outcome()>& work, access_outcome& out,
                      std::string& why) {
  int fds[2];
  if (::pipe(fds) != 0) {
    why = "pipe";
    return false;
  }
  const passwd* nobody = ::getuid() == 0 ? ::getpwnam("nobody") : nullptr;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (nobody && (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
                   ::setuid(nobody->pw_uid) != 0)) {
      ::_exit(2);
    }
    access_outcome result = work();
    bool sent = ::write(fds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    ::_exit(sent ? 0 : 3);
  }
  ::close(fds[1]);
  int status = -1;
  ::waitpid(pid, &status, 0);
  bool got = ::read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  ::close(fds[0]);
  if (!got) why = "child ended with status " + std::to_string(status);
  return got;
}

// Where a planted link points, for the remove hook below.
std::string g_link_victim;

// Removing a stale temporary file, after which someone plants a link at its
// name before the save creates it: the race a save must not lose.
int remove_then_plant_link(const char* path) {
  int result = ::unlink(path);
  if (std::string(path).ends_with(".tmp")) (void)::symlink(g_link_victim.c_str(), path);
  return result;
}

class FileAccessTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (::getuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (nobody == nullptr) {
        GTEST_SKIP() << "no user nobody to drop to";
      }
      owner = nobody->pw_uid;
      group = nobody->pw_gid;
      ASSERT_EQ(::chown(dir.c_str(), owner, group), 0);
    }
  }
  void TearDown() override {
    clear(dir + "/case");
    StoreFixture::TearDown();
  }

  // A case's folder may have been left read-only.
  static void clear(const std::string& folder) {
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(folder, ignored);
  }

  void own(const std::string& path, mode_t mode) const {
    if (owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
};

TEST_F(FileAccessTest, ReadsNeverWriteAndSavesCreateTheirOwnTemporary) {
  struct access_case {
    const char* what;
    mode_t file_mode;    // 0: no identities file
    mode_t folder_mode;  // 0500 stands in for a read-only mount
    bool plant_link;     // a link appears at the temporary name before the save
    int loaded;
    int file_after_load;
    int saved;
  };
  const access_case cases[] = {
      {"0400 file, writable folder", 0400, 0700, false, 1, 1, 0},
      {"0400 file, read-only folder", 0400, 0500, false, 1, 1, -1},
      {"missing file", 0, 0700, false, 0, 0, 0},
      {"link planted at the temporary name", 0600, 0700, true, 1, 1, -1},
  };
  const velk_identity kept = make_identity(1, "kept", true);
  for (const access_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir + "/case";
    clear(folder);
    ASSERT_TRUE(fs::create_directory(folder));
    const std::string path = folder + "/" + f::kFileName;
    std::vector<uint8_t> before;
    if (c.file_mode != 0) {
      velk_store_env writer = env();
      writer.dir = folder;
      velk_identity_db seed(writer);
      velk_identity copy = kept;
      ASSERT_EQ(velk_identity_save(&seed, &copy), 0);
      before = read_file("case/velk_identity_db.cbor");
      own(path, c.file_mode);
    }
    g_link_victim = folder + "/elsewhere";
    write_file("case/elsewhere", {'v'});
    own(g_link_victim, 0600);
    own(folder, c.folder_mode);

    velk_store_env reader = env();
    reader.dir = folder;
    if (c.plant_link) reader.files.remove = remove_then_plant_link;
    access_outcome got;
    std::string why;
    ASSERT_TRUE(run_unprivileged(
        [&] {
          access_outcome o;
          velk_identity_db db(reader);
          o.loaded = velk_identity_db_reload(&db);
          o.file_after_load = ::access(path.c_str(), F_OK) == 0 ? 1 : 0;
          velk_identity added = make_identity(2, "added", true);
          o.saved = velk_identity_save(&db, &added);
          return o;
        },
        got, why))
        << why;
    EXPECT_EQ(got.loaded, c.loaded);
    EXPECT_EQ(got.file_after_load, c.file_after_load);
    EXPECT_EQ(got.saved, c.saved);
    EXPECT_EQ(read_file("case/elsewhere"), std::vector<uint8_t>{'v'}) << "written through a link";
    EXPECT_FALSE(fs::exists(path + ".bad")) << "moved aside";
    if (c.saved != 0 && c.file_mode != 0) {
      EXPECT_EQ(read_file("case/velk_identity_db.cbor"), before);
      EXPECT_FALSE(fs::is_symlink(path));
    }
  }
}

}  // namespace
