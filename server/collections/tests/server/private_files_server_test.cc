// SPDX-License-Identifier: GPL-3.0-or-later
// What the server and zrcoll write for the user is private to the user (folders 0700, files 0600)
// whatever the umask they start with, and a server's start makes private what older versions
// left open, without touching the user's documents or anything outside its folders.
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace zr::test {
namespace {

namespace fs = std::filesystem;

// Every folder and file at or below |root| (links not followed) whose bits give anything to the
// group or others, each as "path 0755".
std::vector<std::string> OpenToOthers(const fs::path& root) {
  std::vector<std::string> open;
  auto check = [&open](const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if ((st.st_mode & 0077) != 0) {
      char bits[8];
      std::snprintf(bits, sizeof(bits), "%04o", static_cast<unsigned>(st.st_mode & 07777));
      open.push_back(p.string() + " " + bits);
    }
  };
  std::error_code ec;
  if (!fs::exists(root, ec)) return {root.string() + " missing"};
  check(root);
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    check(it->path());
  }
  return open;
}

int Bits(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class PrivateFilesTest : public ServerTest {
 protected:
  // The folders a server writes into: data, settings overlay and store, log, control.
  std::vector<fs::path> Written() {
    return {root_ / "data" / "zoranel", root_ / "config" / "zoranel", root_ / "config" / "Kelmar",
            root_ / "state" / "zoranel", ControlFolderMade()};
  }
  // The one folder a server made in the cache folder.
  fs::path ControlFolderMade() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "cache", ec)) return e.path();
    return root_ / "cache" / "none";
  }

  // Starts a server under |mask| and has it write each kind of file it keeps for the user: a
  // collection with its index, history and rejected-key list, the settings, a category, an agent
  // with a recorded document, a saved query, the token, the log and the control folder.
  void WriteEverything(mode_t mask) {
    for (const char* p : {"data", "config", "state", "cache"}) fs::remove_all(root_ / p);
    fs::remove_all(docs_);
    WriteFile(docs_ / "a.txt", "an aardvark");
    WriteFile(docs_ / "empty.txt", "");  // indexed without text: listed in the .bad file
    mode_t old = ::umask(mask);
    Start();
    ::umask(old);
    ASSERT_EQ(Create("c", docs_), "[0]\n");
    ASSERT_TRUE(WaitUpdated("c", 1, "0"));
    EXPECT_EQ(RunTemplate("#catsave(cat)\n[$ReturnValue]\n", "QUERY=aardvark"), "[0]\n");
    EXPECT_EQ(RunTemplate("#agtsave(agt)\n[$ReturnValue]\n", "QUERY=aardvark&DELIVERTO=c"),
              "[0]\n");
    EXPECT_EQ(RunTemplate("#qrysave(qry)\n[$ReturnValue]\n", "Params=words%3Daardvark"), "[0]\n");
    std::string last = Registry("LastUpdate1");
    WriteFile(docs_ / "b.txt", "another aardvark");
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(Page("schedule.hts", "name=c"), "[0]\n");
    ASSERT_TRUE(WaitUpdated("c", 1, last));
    ASSERT_TRUE(WaitFor(
        [&] {
          return ReadFile(root_ / "data" / "zoranel" / "agents" / LoginUser() / "zrares.lst")
                     .find("b.txt") != std::string::npos;
        },
        20s));
  }

  static std::string LoginUser() {
    struct passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr ? pw->pw_name : "";
  }
};

TEST_F(PrivateFilesTest, EverythingTheServerWritesIsTheUsersAloneWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    WriteEverything(mask);
    // The files it was to write are there: the check below looks at real files.
    fs::path data = root_ / "data" / "zoranel";
    for (const fs::path& p :
         {data / "colls" / "c" / "parts", data / "colls" / "c" / "pdd" / "collection.cfg",
          data / "colls" / "c" / "kol_hist", data / "c.bad",
          root_ / "config" / "zoranel" / "zrsrv.cfg",
          root_ / "config" / "Kelmar" / "ZRServer.token"}) {
      EXPECT_TRUE(fs::exists(p)) << p;
    }
    EXPECT_NE(ReadFile(data / "c.bad").find("empty.txt"), std::string::npos);
    Stop();
    for (const fs::path& p : Written()) {
      EXPECT_EQ(OpenToOthers(p), std::vector<std::string>{}) << p;
    }
  }
}

TEST_F(PrivateFilesTest, ZrcollMakesAPrivateCollectionWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::path coll = root_ / "zrcoll" / ("c" + std::to_string(mask));
    fs::create_directories(coll.parent_path());
    WriteFile(docs_ / "a.txt", "an aardvark");
    mode_t old = ::umask(mask);
    int status = -1;
    RunProgram(root_,
               {ZRCOLL_PATH, "create", coll.string(), "--style", "fs", "--common", ZR_COMMON_DIR,
                "--quiet"},
               &status);
    EXPECT_EQ(status, 0);
    RunProgram(
        root_,
        {ZRCOLL_PATH, "add", coll.string(), docs_.string(), "--common", ZR_COMMON_DIR, "--quiet"},
        &status);
    ::umask(old);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(coll / "parts" / "iamglass"));
    EXPECT_EQ(OpenToOthers(coll), std::vector<std::string>{});
  }
}

TEST_F(PrivateFilesTest, StartUpMakesPrivateWhatOlderVersionsLeftOpen) {
  // A collection whose documents lie inside the data folder: they are the user's, not ours.
  fs::path data = root_ / "data" / "zoranel";
  fs::path area = data / "mydocs";
  WriteFile(area / "a.txt", "an aardvark");
  Start();
  ASSERT_EQ(Create("c", area), "[0]\n");
  ASSERT_TRUE(WaitUpdated("c", 1, "0"));
  Stop();
  // What a version that followed the umask 022 left: every folder 0755, every file 0644.
  for (const fs::path& p : Written()) {
    std::error_code ec;
    fs::permissions(p, fs::perms(0755), ec);
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_symlink()) continue;
      fs::permissions(it->path(), fs::perms(it->is_directory() ? 0755 : 0644));
    }
  }
  // A link from the data folder to a folder outside it is not followed.
  fs::path outside = root_ / "outside";
  WriteFile(outside / "keep.txt", "not ours");
  fs::permissions(outside, fs::perms(0755));
  fs::permissions(outside / "keep.txt", fs::perms(0644));
  fs::create_directory_symlink(outside, data / "link");
  ASSERT_NE(OpenToOthers(data), std::vector<std::string>{});

  Start();
  Stop();
  for (const fs::path& p : Written()) {
    std::vector<std::string> open = OpenToOthers(p);
    // Only the collection's documents keep their bits.
    std::erase_if(open, [&](const std::string& s) { return s.rfind(area.string(), 0) == 0; });
    EXPECT_EQ(open, std::vector<std::string>{}) << p;
  }
  EXPECT_EQ(Bits(area), 0755);
  EXPECT_EQ(Bits(area / "a.txt"), 0644);
  EXPECT_EQ(Bits(outside), 0755);
  EXPECT_EQ(Bits(outside / "keep.txt"), 0644);
}

}  // namespace
}  // namespace zr::test
