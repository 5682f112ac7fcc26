// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrplatform/fsenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "zrtest/files.h"

namespace zr {
namespace {

namespace fs = std::filesystem;

// Checks the set of file-system callbacks held by FsEnv, first with stubs and then against real
// temporary folders. CompleteFsEnv has to keep the members a caller set and fill the empty ones,
// while SystemFsEnv has to list, write, read, stat, remove and find mounts on the running system.
// Calls hand data back through output pointers and return 0 for success; failures show as errno
// values, except in find_mount, where a missing path gives -1. The tests share no state.
TEST(FsEnvTest, CompleteKeepsWhatIsGivenAndFillsTheRest) {
  zr::FsEnv given;
  given.now = [] { return int64_t{42}; };
  // The stub fills the output and also returns an error, so the checks below show that the
  // completed env calls this function and passes both results through unchanged.
  given.read_file = [](const std::string&, std::string* contents) {
    *contents = "half";
    return EIO;
  };
  const zr::FsEnv env = zr::CompleteFsEnv(given);
  EXPECT_EQ(env.now(), 42);
  std::string text;
  EXPECT_EQ(env.read_file("/anything", &text), EIO);
  EXPECT_EQ(text, "half");
  ASSERT_TRUE(env.list_folder && env.stat_path && env.write_file && env.remove_file &&
              env.find_mount && env.day_stamp);
  // Just the range of a day of the month is checked, so the test holds on whatever date it runs.
  const int day = env.day_stamp();
  EXPECT_GE(day, 1);
  EXPECT_LE(day, 31);
}

TEST(FsEnvTest, SystemListsFilesFoldersAndLinksToFiles) {
  zr::test::TempDir dir("zrfsenv");
  // The temporary folder may itself be reached through a link. With the path resolved first, the
  // link_target expected below is right whether the env reports the link's text or its resolved
  // form.
  const std::string root = fs::canonical(dir.path()).string();
  ASSERT_TRUE(zr::test::WriteFile(root + "/file.txt", "12345"));
  fs::create_directory(root + "/sub");
  fs::create_symlink(root + "/file.txt", root + "/to-file");
  fs::create_directory_symlink(root + "/sub", root + "/to-sub");
  fs::create_symlink(root + "/missing", root + "/dangling");

  const zr::FsEnv env = zr::SystemFsEnv();
  std::vector<zr::FsEntry> entries;
  ASSERT_EQ(env.list_folder(root, &entries), 0);
  // A folder is listed in no fixed order, so the entries are looked up by name.
  std::map<std::string, zr::FsEntry> by_name;
  for (const zr::FsEntry& e : entries) by_name[e.name] = e;
  // The dangling link is left out; "." and ".." never show.
  EXPECT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name.count("dangling"), 0u);
  EXPECT_EQ(by_name["file.txt"].kind, zr::kFsFile);
  EXPECT_EQ(by_name["file.txt"].size, 5);
  EXPECT_TRUE(by_name["file.txt"].link_target.empty());
  EXPECT_EQ(by_name["sub"].kind, zr::kFsFolder);
  EXPECT_EQ(by_name["to-file"].kind, zr::kFsFile);
  EXPECT_EQ(by_name["to-file"].link_target, root + "/file.txt");
  // A link to a folder is not a folder to walk into.
  EXPECT_EQ(by_name["to-sub"].kind, zr::kFsOther);

  EXPECT_EQ(env.list_folder(root + "/file.txt", &entries), ENOTDIR);
  EXPECT_EQ(env.list_folder(root + "/none", &entries), ENOENT);
}

TEST(FsEnvTest, SystemWritesReadsStatsAndRemoves) {
  zr::test::TempDir dir("zrfsenv");
  const zr::FsEnv env = zr::SystemFsEnv();
  const std::string path = dir.File("list.lst");
  ASSERT_EQ(env.write_file(path, "line 1\nline 2\n"), 0);
  // The second text is shorter than the first (9 bytes against 14), so a write that left the old
  // tail in place would show in the text and in the size.
  ASSERT_EQ(env.write_file(path, "replaced\n"), 0);
  std::string text = "old";
  ASSERT_EQ(env.read_file(path, &text), 0);
  EXPECT_EQ(text, "replaced\n");
  zr::FsEntry entry;
  ASSERT_EQ(env.stat_path(path, &entry), 0);
  EXPECT_EQ(entry.kind, zr::kFsFile);
  EXPECT_EQ(entry.size, 9);
  EXPECT_GT(entry.mtime, 0);
  ASSERT_EQ(env.stat_path(dir.path().string(), &entry), 0);
  EXPECT_EQ(entry.kind, zr::kFsFolder);
  // Only the file itself is left: no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(env.remove_file(path), 0);
  EXPECT_EQ(env.remove_file(path), ENOENT);
  EXPECT_EQ(env.read_file(path, &text), ENOENT);
  EXPECT_EQ(env.stat_path(path, &entry), ENOENT);
  // Writing does not create missing parent folders.
  EXPECT_EQ(env.write_file(dir.File("no/such/folder/x"), "x"), ENOENT);
}

TEST(FsEnvTest, SystemFindsTheMountOfAResolvedPath) {
  zr::test::TempDir dir("zrfsenv");
  // The link lies in the folder it points to, so resolving it has to give the folder's own path
  // without "self" at the end.
  fs::create_directory_symlink(dir.path(), dir.File("self"));
  const zr::FsEnv env = zr::SystemFsEnv();
  zr::MountInfo mount;
  std::string resolved;
  ASSERT_EQ(env.find_mount(dir.File("self"), &mount, &resolved), 0);
  EXPECT_EQ(resolved, fs::canonical(dir.path()).string());
  EXPECT_FALSE(mount.mount_point.empty());
  EXPECT_EQ(env.find_mount(dir.File("none"), &mount, &resolved), -1);
}

}  // namespace
}  // namespace zr
