// SPDX-License-Identifier: GPL-3.0-or-later
// zrcoll search, doc and watch, the real binary, on a small collection in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "zrtest/files.h"
#include "zrtest/process.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

// Runs the zrcoll program against a collection of three small text files and compares its output
// and exit codes with exact expected values. The fixture builds a fresh collection for each test
// through the program's own create and add commands. Searches and documents go through Run, which
// waits for the program to end, while the watch test starts it in the background and follows its
// log file.
struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class ZrcollSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(zr::test::WriteFile(dir_ / "docs/a.txt", "The annual budget report."));
    ASSERT_TRUE(zr::test::WriteFile(dir_ / "docs/b.txt", "Budgets were cut, said Ann."));
    ASSERT_TRUE(zr::test::WriteFile(dir_ / "docs/c.txt", "Nothing to see here."));
    ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
    // The collection lies beside docs and not in it, so the add walks only the three documents.
    ASSERT_EQ(Run({"add", Coll(), dir_.File("docs"), "--quiet"}).exit_code, 0);
  }

  // zrcoll with the arguments and the source tree's common folder.
  static std::vector<std::string> Argv(std::vector<std::string> args) {
    args.insert(args.begin(), ZRCOLL_BIN);
    args.push_back("--common");
    args.push_back(ZR_COMMON_DIR);
    return args;
  }

  Result Run(std::vector<std::string> args) {
    zr::test::RunResult run = zr::test::Run(Argv(std::move(args)));
    Result r;
    // A program that could not be run or was ended by a signal gives -1, which matches none of the
    // exit codes the tests expect.
    r.exit_code = run.status >= 0 && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    r.out = run.out;
    r.err = run.err;
    return r;
  }

  std::string Coll() { return dir_.File("coll"); }
  std::string Doc(const char* name) { return dir_.File(std::string("docs/") + name); }
  zr::test::TempDir dir_{"zrcoll-search-test"};
};

TEST_F(ZrcollSearchTest, SearchPrintsTheCountAndOneLinePerHit) {
  // The query also finds "Budgets" in b.txt, so case and word ending do not matter here. Sorting
  // by key fixes the order of the lines.
  Result r = Run({"search", Coll(), "--query", "budget", "--fields", "VdkVgwKey,FileExtension",
                  "--sort", "VdkVgwKey"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "retrieved 2\n" + Doc("a.txt") + "\ttxt\n" + Doc("b.txt") + "\ttxt\n");
  r = Run({"search", Coll(), "--query", "budget", "--fields", "VdkVgwKey", "--sort", "VdkVgwKey",
           "--offset", "1", "--count", "5"});
  // The count stays 2 although the offset leaves only one line to print.
  EXPECT_EQ(r.out, "retrieved 2\n" + Doc("b.txt") + "\n");
  r = Run({"search", Coll(), "--fields", "VdkVgwKey", "--keys", Doc("c.txt")});
  EXPECT_EQ(r.out, "retrieved 1\n" + Doc("c.txt") + "\n");
  // With --case, "ann" does not match "Ann" in b.txt, nor the start of "annual" in a.txt.
  r = Run({"search", Coll(), "--query", "ann", "--case", "--fields", "VdkVgwKey"});
  EXPECT_EQ(r.out, "retrieved 0\n");
  r = Run({"search", Coll(), "--query", "Ann", "--case", "--fields", "VdkVgwKey"});
  EXPECT_EQ(r.out, "retrieved 1\n" + Doc("b.txt") + "\n");
  r = Run(
      {"search", Coll(), "--query", "the nothing <AND>", "--freetext", "--fields", "VdkVgwKey"});
  EXPECT_EQ(r.out, "retrieved 1\n" + Doc("c.txt") + "\n");
  r = Run({"search", Coll(), "--query", "(budget"});
  EXPECT_EQ(r.exit_code, 1);
  // "(budget" has 7 characters, so position 8 is just past its end, where the closing bracket is
  // missing.
  EXPECT_NE(r.err.find("position 8"), std::string::npos) << r.err;
  // A command without a collection is wrong usage, hence 2 and not 1.
  EXPECT_EQ(Run({"search"}).exit_code, 2);
}

TEST_F(ZrcollSearchTest, DocPrintsTheStreamWithMarkedHits) {
  Result r = Run({"doc", Coll(), "--query", "\"annual budget\"", "--rank", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The phrase is marked as one hit, not word by word.
  EXPECT_EQ(r.out, "The {hl_on}annual budget{hl_of} report.");
  r = Run({"doc", Coll(), "--query", "\"annual budget\"", "--rank", "0", "--mode", "0"});
  EXPECT_EQ(r.out, "The annual budget report.");
  // Only two documents match, so there is no hit of rank 5.
  r = Run({"doc", Coll(), "--query", "budget", "--rank", "5"});
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(ZrcollSearchTest, WatchPrintsTheKeysOfNewMatchingDocuments) {
  const std::string log = dir_.File("watch.log");
  // The time limit ends the process by itself if an assertion stops the test before the kill.
  pid_t watch =
      zr::test::Spawn(Argv({"watch", Coll(), "--query", "invoice", "--seconds", "20"}), {}, log);
  ASSERT_GT(watch, 0);
  // The documents must be added only after the watch has begun, or they might not count as new.
  zr::test::WaitFor([&] { return zr::test::ReadFile(log).find("watching") != std::string::npos; },
                    5s);
  ASSERT_TRUE(zr::test::WriteFile(dir_ / "new/inv.txt", "an invoice"));
  ASSERT_TRUE(zr::test::WriteFile(dir_ / "new/other.txt", "something else"));
  ASSERT_EQ(Run({"add", Coll(), dir_.File("new"), "--quiet"}).exit_code, 0);
  // Standard output and error share the log: nothing but these lines may be written.
  std::string expected = "watching\n" + dir_.File("new/inv.txt") + "\n";
  zr::test::WaitFor([&] { return zr::test::ReadFile(log) == expected; }, 5s);
  // SIGTERM makes the watch loop end normally, so the exit status must be 0 and not death by a
  // signal.
  kill(watch, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(watch, &status, 0), watch);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zr::test::ReadFile(log);
  // Compared again after the exit, to catch anything written while the program shut down.
  EXPECT_EQ(zr::test::ReadFile(log), expected);
}

}  // namespace
}  // namespace zr
