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
    zrtest::RunOptions options;
    options.cwd = (cwd.empty() ? dir_ : cwd).string();
    zrtest::RunResult run = zrtest::Run(argv, options);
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

TEST_F(ZrpageTest, BoxOptionAndDefault) {
  fs::create_directory(dir_ / "box");
  Write("box/b.hts", "in box\n#INCLUDE(c.hts)");
  Write("box/c.hts", "c");
  EXPECT_EQ(Run({"--box", (dir_ / "box").string(), "b.hts"}).out, "in box\nc\n");
  // Without --box the current folder is the box.
  EXPECT_EQ(Run({"b.hts"}, dir_ / "box").out, "in box\nc\n");
  Result missing = Run({"--box", (dir_ / "box").string(), "nope.hts"});
  EXPECT_EQ(missing.out,
            " Template file \"nope.hts\" not found on \"" + (dir_ / "box").string() + "/\"\n");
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
