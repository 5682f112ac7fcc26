// SPDX-License-Identifier: GPL-3.0-or-later
// zrpage end to end: the real binary on templates in a temporary folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zrtest/process.h"

namespace zr {
namespace {

namespace fs = std::filesystem;

struct Result {
  int rc = -1;
  std::string out, err;
};

class ZrpageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zrpage-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Runs zrpage with the arguments, in the folder `cwd` (default: the temporary folder).
  Result Run(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    std::vector<std::string> argv = {ZRPAGE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    zr::test::RunOptions options;
    options.cwd = (cwd.empty() ? dir_ : cwd).string();
    zr::test::RunResult run = zr::test::Run(argv, options);
    Result r;
    r.rc = run.status >= 0 && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    r.out = run.out;
    r.err = run.err;
    return r;
  }

  fs::path dir_;
};

TEST_F(ZrpageTest, ParamsAreLiteralAndJoined) {
  Write("p.hts", "[$Q]\n$CMD\n#IFDEF(X) ran\n#IF('$CMD' == 'x') eq");
  Result r = Run(
      {"--param", "Q=a", "--param", "Q=", "--param", "Q=b", "--param", "CMD=#DEFINE X 1", "p.hts"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "[a b]\n#DEFINE X 1\n");
}

TEST_F(ZrpageTest, ReportsOnlyWhenAsked) {
  Write("r.hts", "#IF x\n#LOG hi\nok");
  Result quiet = Run({"r.hts"});
  EXPECT_EQ(quiet.out, "ok\n");
  EXPECT_EQ(quiet.err, "");
  Result loud = Run({"--reports", "r.hts"});
  EXPECT_EQ(loud.out, "ok\n");
  EXPECT_EQ(loud.err, "CmdIf: ERROR Chybný příkaz: #IF x\nLOG hi\n");
}

TEST_F(ZrpageTest, UnknownCommandsWrittenAsTheyStand) {
  Write("u.hts", "#opencoll(a, b)\nx\n  #foo");
  EXPECT_EQ(Run({"u.hts"}).out, "#opencoll(a, b)x\n  #foo");
}

// The box is a language folder: #INCLUDE names are relative to its parent, as in the server's
// template folder.
TEST_F(ZrpageTest, BoxOptionAndDefault) {
  fs::create_directory(dir_ / "box");
  Write("box/b.hts", "in box\n#INCLUDE(box/c.hts)");
  Write("box/c.hts", "c");
  EXPECT_EQ(Run({"--box", (dir_ / "box").string(), "b.hts"}).out, "in box\nc\n");
  EXPECT_EQ(Run({"--box", (dir_ / "box/").string(), "b.hts"}).out, "in box\nc\n");
  // Without --box the current folder is the box.
  EXPECT_EQ(Run({"b.hts"}, dir_ / "box").out, "in box\nc\n");
}

// A template the page service cannot give shows what the server shows: the language's
// notfound.hts, else the service's own page, never a path.
TEST_F(ZrpageTest, MissingTemplateAsTheServerShowsIt) {
  fs::create_directory(dir_ / "box");
  const std::string box = (dir_ / "box").string();
  Result bare = Run({"--box", box, "nope.hts"});
  EXPECT_EQ(bare.rc, 0);
  EXPECT_NE(bare.out.find("<p>Page not found.</p>"), std::string::npos) << bare.out;
  EXPECT_EQ(bare.out.find(box), std::string::npos) << bare.out;
  Write("box/notfound.hts", "no such page");
  Write("box/b.hts", "b");
  fs::create_directory(dir_ / "box/sub");
  // Missing, leaving the template folder, absolute, a folder.
  for (const char* name : {"nope.hts", "../box/b.hts", "/etc/passwd", "sub"}) {
    EXPECT_EQ(Run({"--box", box, name}).out, "no such page\n") << name;
  }
}

// The symbols the server publishes reach the page, and a request parameter cannot replace one.
TEST_F(ZrpageTest, ServerSymbols) {
  fs::create_directory(dir_ / "fr");
  Write("fr/s.hts",
        "$Version $BuildNumber $URLBase $Language [$RequestMethod]\n"
        "#IFDEF(LanguageChosen) chosen\n#IFDEF(User) user\n#IFDEF(ScreenX) screen");
  Result r = Run({"--box", (dir_ / "fr").string(), "--param", "Version=9", "--param",
                  "URLBase=http://elsewhere/", "--param", "requestmethod=POST", "s.hts"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "2.00 320 /static/fr/ fr [GET]\n user\n screen\n");
}

TEST_F(ZrpageTest, LimitsAreTheApplicationsOnes) {
  Write("w.hts", "#DEFINE K 1\n#WHILE(K)\nx\n#DONE");
  Result r = Run({"w.hts"});
  EXPECT_EQ(r.out.size(), 100u);  // 50 passes of "x\n"
}

TEST_F(ZrpageTest, BadUsage) {
  EXPECT_EQ(Run({}).rc, 2);
  EXPECT_EQ(Run({"--param", "novalue", "x.hts"}).rc, 2);
  EXPECT_EQ(Run({"a.hts", "b.hts"}).rc, 2);
}

}  // namespace
}  // namespace zr
