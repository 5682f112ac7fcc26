// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrplatform/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace zr {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/zrfileioXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Runs even after a failed ASSERT has left the test early, so a hook cannot leak into the next
    // test.
    zr::SetWriteFaultHookForTesting(nullptr);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  // A file that cannot be examined gives 0, which matches none of the modes expected below.
  static mode_t Bits(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir_;
};

TEST_F(FileIoTest, ReadToEndAppendsAndLeavesTheDescriptorOpen) {
  std::string big(200000, 'x');  // more than one read
  big[123456] = 'y';
  ASSERT_EQ(zr::WriteFileAtomic(Path("f"), big), 0);
  int fd = open(Path("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string got = "head:";
  EXPECT_EQ(zr::ReadToEnd(fd, &got), 0);
  EXPECT_EQ(got, "head:" + big);
  // A closed descriptor would give -1 here; the offset also shows that all 200000 bytes were
  // consumed.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(big.size())) << "still open";
  EXPECT_EQ(zr::ReadToEnd(fd, &got), 0) << "at the end: nothing more";
  // The 5 is the length of "head:": the second call added nothing.
  EXPECT_EQ(got.size(), big.size() + 5);
  close(fd);
}

TEST_F(FileIoTest, ReadToEndReportsAFailedRead) {
  // A folder can be opened for reading, but read on it fails with EISDIR, which gives a dependable
  // read error.
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string got = "kept";
  EXPECT_EQ(zr::ReadToEnd(fd, &got), EISDIR);
  EXPECT_EQ(got, "kept");
  close(fd);
}

TEST_F(FileIoTest, ModeGivesExactBitsWhateverTheUmask) {
  // Fixed at 022 so that the expected bits do not depend on who runs the test: a new file made
  // with 0666 ends as 0666 & ~022 = 0644. The mask belongs to the whole process, so it is put back
  // below.
  const mode_t old_umask = umask(022);
  ASSERT_EQ(zr::WriteFileAtomic(Path("token"), "secret", 0600), 0);
  EXPECT_EQ(Bits(Path("token")), 0600u);
  // An existing file with other bits gets the bits asked for too.
  ASSERT_EQ(chmod(Path("token").c_str(), 0644), 0);
  ASSERT_EQ(zr::WriteFileAtomic(Path("token"), "secret2", 0600), 0);
  EXPECT_EQ(Bits(Path("token")), 0600u);
  // A mode the umask would cut is kept whole.
  ASSERT_EQ(zr::WriteFileAtomic(Path("shared"), "x", 0666), 0);
  EXPECT_EQ(Bits(Path("shared")), 0666u);
  // Without a mode an existing file keeps its bits and a new one follows the umask.
  ASSERT_EQ(zr::WriteFileAtomic(Path("token"), "secret3"), 0);
  // The write without a mode replaced the contents, yet the 0600 set by the earlier write
  // survived.
  EXPECT_EQ(Bits(Path("token")), 0600u);
  ASSERT_EQ(zr::WriteFileAtomic(Path("plain"), "x"), 0);
  EXPECT_EQ(Bits(Path("plain")), 0644u);
  umask(old_umask);
  std::string text;
  ASSERT_EQ(zr::ReadWholeFile(Path("token"), &text), 0);
  EXPECT_EQ(text, "secret3");
}

// The hook is a plain function without state of its own, so the steps go into a global that is
// cleared before each recorded write. Returning 0 lets the write go on.
std::vector<std::string> g_steps;
int RecordStep(const char* step) {
  g_steps.push_back(step);
  return 0;
}

TEST_F(FileIoTest, DurabilityDecidesTheSyncStep) {
  g_steps.clear();
  zr::SetWriteFaultHookForTesting(RecordStep);
  ASSERT_EQ(zr::WriteFileAtomic(Path("a"), "1"), 0);
  EXPECT_EQ(g_steps, (std::vector<std::string>{"open", "write", "sync", "rename"}));
  g_steps.clear();
  ASSERT_EQ(zr::WriteFileAtomic(Path("b"), "2", zr::kKeepMode, zr::Durability::kNoSync), 0);
  EXPECT_EQ(g_steps, (std::vector<std::string>{"open", "write", "rename"}));
  zr::SetWriteFaultHookForTesting(nullptr);
  std::string text;
  ASSERT_EQ(zr::ReadWholeFile(Path("b"), &text), 0);
  EXPECT_EQ(text, "2");
}

TEST_F(FileIoTest, LongestNameIsReplacedWithoutTemporaryLeft) {
  // A 255-byte name has no room for a temporary suffix of its own.
  const std::string name(255, 'n');
  ASSERT_EQ(zr::WriteFileAtomic(Path(name), "one"), 0);
  ASSERT_EQ(zr::WriteFileAtomic(Path(name), "two", zr::kKeepMode, zr::Durability::kNoSync), 0);
  std::string text;
  ASSERT_EQ(zr::ReadWholeFile(Path(name), &text), 0);
  EXPECT_EQ(text, "two");
  // Comparing the complete listing catches a leftover temporary file under whatever name.
  EXPECT_EQ(Names(), std::vector<std::string>{name});
}

TEST_F(FileIoTest, MakeFoldersCreatesTheMissingOnes) {
  struct Case {
    const char* rel;
    int want;
  };
  ASSERT_EQ(zr::WriteFileAtomic(Path("file"), "x"), 0);
  // The cases run in order in one folder: the second finds what the first made, and the last two
  // need the plain file written above.
  const Case cases[] = {
      {"a/b/c", 0},        {"a/b/c", 0},  // already there
      {"a//d/", 0},                       // doubled and trailing slashes
      {"file", ENOTDIR},                  // a file where the folder should be
      {"file/x", ENOTDIR},                // a file on the way
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zr::MakeFolders(Path(c.rel), 0700), c.want) << c.rel;
  }
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  EXPECT_TRUE(fs::is_directory(Path("a/d")));
  // The mode applies to folders made on the way, not just to the last one.
  EXPECT_EQ(Bits(Path("a/b")), 0700u);
  EXPECT_EQ(zr::MakeFolders("", 0700), ENOENT);
}

TEST_F(FileIoTest, MakeParentFoldersStopsBeforeTheFile) {
  EXPECT_EQ(zr::MakeParentFolders(Path("p/q/doc.txt"), 0700), 0);
  EXPECT_TRUE(fs::is_directory(Path("p/q")));
  EXPECT_FALSE(fs::exists(Path("p/q/doc.txt")));
  // A bare name has no folder part, so this succeeds without creating anything.
  EXPECT_EQ(zr::MakeParentFolders("doc.txt", 0700), 0) << "no folder to make";
  EXPECT_EQ(zr::MakeParentFolders("/doc.txt", 0700), 0) << "the root is there";
  ASSERT_EQ(zr::WriteFileAtomic(Path("f"), "x"), 0);
  EXPECT_EQ(zr::MakeParentFolders(Path("f/doc.txt"), 0700), ENOTDIR);
}

TEST_F(FileIoTest, PrivateStreamIsMadeForTheUserOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{002}, mode_t{0}}) {
    mode_t old = umask(mask);
    std::string path = Path("stream" + std::to_string(mask));
    FILE* f = zr::OpenPrivateStream(path, true);
    umask(old);
    ASSERT_NE(f, nullptr) << mask;
    std::fputs("one\n", f);
    std::fclose(f);
    EXPECT_EQ(Bits(path), 0600u) << "umask " << mask;
  }
  // Appending keeps what is there; the other mode empties the file first.
  std::string path = Path("stream0");
  FILE* f = zr::OpenPrivateStream(path, true);
  ASSERT_NE(f, nullptr);
  std::fputs("two\n", f);
  std::fclose(f);
  std::string text;
  ASSERT_EQ(zr::ReadWholeFile(path, &text), 0);
  EXPECT_EQ(text, "one\ntwo\n");
  // A file left open to others by an older version becomes private as it is written again.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  f = zr::OpenPrivateStream(path, false);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(zr::ReadWholeFile(path, &text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(Bits(path), 0600u);
  // A link is not followed: the stream would write wherever it points.
  fs::create_symlink(Path("target"), Path("link"));
  EXPECT_EQ(zr::OpenPrivateStream(Path("link"), true), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(fs::exists(Path("target")));
}

TEST_F(FileIoTest, UsePrivateFileModesMakesNewFilesAndFoldersPrivate) {
  mode_t old = umask(022);
  EXPECT_EQ(zr::UsePrivateFileModes(), 022u);
  // As a library makes them: 0666 and 0777 less the umask.
  int fd = open(Path("lib").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(mkdir(Path("libdir").c_str(), 0777), 0);
  umask(old);
  EXPECT_EQ(Bits(Path("lib")), 0600u);
  EXPECT_EQ(Bits(Path("libdir")), 0700u);
}

TEST_F(FileIoTest, TighteningTakesOthersBitsAwayAndStaysInsideTheTree) {
  // What an older version left under the umask 022 or 002, and what it must leave alone.
  struct Entry {
    const char* rel;
    bool folder;
    mode_t before;
    mode_t after;
  } entries[] = {
      {"data", true, 0755, 0700},
      {"data/coll", true, 0775, 0700},
      {"data/coll/pdd", true, 0755, 0700},
      {"data/coll/pdd/collection.cfg", false, 0644, 0600},
      {"data/coll/parts", true, 0700, 0700},
      {"data/coll/parts/postlist.glass", false, 0664, 0600},
      {"data/coll.bad", false, 0644, 0600},
      {"data/script", false, 0755, 0700},  // the owner's bits are kept
      {"data/private", false, 0600, 0600},
      {"data/docs", true, 0755, 0755},  // a collection's documents: the user's own
      {"data/docs/letter.txt", false, 0644, 0644},
      {"outside", true, 0755, 0755},
      {"outside/file", false, 0644, 0644},
  };
  for (const Entry& e : entries) {
    if (e.folder) {
      ASSERT_EQ(mkdir(Path(e.rel).c_str(), 0700), 0) << e.rel;
    } else {
      ASSERT_EQ(zr::WriteFileAtomic(Path(e.rel), "x", 0600), 0) << e.rel;
    }
    ASSERT_EQ(chmod(Path(e.rel).c_str(), e.before), 0) << e.rel;
  }
  // Links into the tree and out of it are neither followed nor changed.
  fs::create_directory_symlink(Path("outside"), Path("data/to-outside"));
  fs::create_symlink(Path("outside/file"), Path("data/to-file"));
  bool root = geteuid() == 0;
  if (root) {
    // A file of another user in the tree (only root can make one) keeps its bits.
    ASSERT_EQ(zr::WriteFileAtomic(Path("data/theirs"), "x", 0644), 0);
    ASSERT_EQ(chown(Path("data/theirs").c_str(), 65534, 65534), 0);
  }

  int changed = -1;
  EXPECT_EQ(zr::TightenPrivateModes(Path("data") + "/", {Path("data/docs") + "/"}, &changed), 0);
  for (const Entry& e : entries) EXPECT_EQ(Bits(Path(e.rel)), e.after) << e.rel;
  EXPECT_EQ(changed, 7);
  if (root) {
    EXPECT_EQ(Bits(Path("data/theirs")), 0644u);
  }
  struct stat st;
  ASSERT_EQ(lstat(Path("data/to-outside").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // Once tight, a second walk changes nothing; a missing tree is named.
  EXPECT_EQ(zr::TightenPrivateModes(Path("data"), {Path("data/docs")}, &changed), 0);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(zr::TightenPrivateModes(Path("none"), {}, &changed), ENOENT);
}

}  // namespace
}  // namespace zr
