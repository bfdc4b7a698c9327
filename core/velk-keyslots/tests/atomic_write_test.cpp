/*
 * Checks that a file is replaced by writing a temporary beside it and renaming that over the
 * target. The tests look at the temporary's name, the final content and mode, and which of the two
 * paths an error reports, as that tells a failed write from a failed rename.
 */
#include "velk/keyslots/atomic_write.h"

#include <gtest/gtest.h>

#include "hex.h"
#include "temp_dir.h"

namespace velk::keyslots {
namespace {

using test::bytes_of;
using test::mode_of;
using test::read_file;
using test::TempDir;

// Only the last extension is swapped, so a.b.c becomes a.b.tmp, and a leading dot does not count
// as one.
TEST(AtomicWrite, TemporaryNameReplacesTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/v/app-credential.cbor", "/v/app-credential.tmp"},
      {"/v/core-pin.cbor", "/v/core-pin.tmp"},
      {"/v/noext", "/v/noext.tmp"},
      {"/v/.hidden", "/v/.hidden.tmp"},
      {"/v/a.b.c", "/v/a.b.tmp"},
  };
  for (auto [path, tmp] : cases) EXPECT_EQ(atomic_temp_path(path).string(), tmp) << path;
}

TEST(AtomicWrite, WritesMode0600AndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir / "app-credential.cbor";
  ASSERT_TRUE(atomic_write(target, bytes_of("first, longer content")).ok());
  // Shorter than the first content, so leftover bytes at the end would show.
  ASSERT_TRUE(atomic_write(target, bytes_of("second")).ok());
  EXPECT_EQ(read_file(target), bytes_of("second"));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "app-credential.tmp"));
}

TEST(AtomicWrite, LeftoverTemporaryIsReplaced) {
  TempDir dir;
  auto target = dir / "core-pin.cbor";
  test::write_file(dir / "core-pin.tmp", std::vector<std::byte>(500, std::byte{7}));
  // A wide-open leftover must not pass its mode on to the target.
  std::filesystem::permissions(dir / "core-pin.tmp", std::filesystem::perms::all);
  ASSERT_TRUE(atomic_write(target, bytes_of("pin")).ok());
  EXPECT_EQ(read_file(target), bytes_of("pin"));
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicWrite, MissingDirectoryNamesTheTemporaryPath) {
  TempDir dir;
  auto target = dir / "missing" / "core-pin.cbor";
  auto r = atomic_write(target, bytes_of("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppSecretsError::Kind::Io);
  EXPECT_EQ(r.error().message(), (dir / "missing" / "core-pin.tmp").string() +
                                     ": No such file or directory");
}

TEST(AtomicWrite, FailedRenameNamesTheTargetAndKeepsIt) {
  TempDir dir;
  auto target = dir / "core-pin.cbor";
  std::filesystem::create_directory(target);  // rename of a file over a directory fails
  std::filesystem::create_directory(target / "inside");
  auto r = atomic_write(target, bytes_of("x"));
  ASSERT_FALSE(r.ok());
  // The temporary was written, so the error names the target; the temporary stays behind.
  EXPECT_EQ(r.error().path(), target);
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  EXPECT_TRUE(std::filesystem::exists(dir / "core-pin.tmp"));
}

}  // namespace
}  // namespace velk::keyslots
