/*
 * Checks whole-file writes, reads to the end and folder creation against real files in a fresh
 * folder under /tmp. The tests mostly prepare files with WriteFileAtomic, then compare returned
 * error numbers, contents, permission bits and the names left in the folder. One test installs a
 * hook that records the steps of a write; the fixture removes it again, because it would otherwise
 * stay in force for later tests.
 */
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

}  // namespace
}  // namespace zr
