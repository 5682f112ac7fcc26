// zrcoll search, doc and watch, the real binary, on a small collection in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
extern char** environ;

namespace {

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ZrcollSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zrcoll-search-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "docs");
    std::ofstream(dir_ / "docs/a.txt") << "The annual budget report.";
    std::ofstream(dir_ / "docs/b.txt") << "Budgets were cut, said Ann.";
    std::ofstream(dir_ / "docs/c.txt") << "Nothing to see here.";
    ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
    ASSERT_EQ(Run({"add", Coll(), (dir_ / "docs").string(), "--quiet"}).exit_code, 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts zrcoll with output to files; returns its process id.
  pid_t Start(std::vector<std::string> args, const std::string& tag) {
    args.insert(args.begin(), ZRCOLL_BIN);
    args.push_back("--common");
    args.push_back(ZR_COMMON_DIR);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fs::path out = dir_ / (tag + ".out"), err = dir_ / (tag + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  Result Wait(pid_t pid, const std::string& tag) {
    Result r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    r.out = Slurp(dir_ / (tag + ".out"));
    r.err = Slurp(dir_ / (tag + ".err"));
    return r;
  }

  Result Run(std::vector<std::string> args) { return Wait(Start(std::move(args), "run"), "run"); }

  std::string Coll() { return (dir_ / "coll").string(); }
  std::string Doc(const char* name) { return (dir_ / "docs" / name).string(); }
  fs::path dir_;
};

TEST_F(ZrcollSearchTest, SearchPrintsTheCountAndOneLinePerHit) {
  Result r = Run({"search", Coll(), "--query", "budget", "--fields", "VdkVgwKey,FileExtension",
                  "--sort", "VdkVgwKey"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "retrieved 2\n" + Doc("a.txt") + "\ttxt\n" + Doc("b.txt") + "\ttxt\n");
  r = Run({"search", Coll(), "--query", "budget", "--fields", "VdkVgwKey", "--sort", "VdkVgwKey",
           "--offset", "1", "--count", "5"});
  EXPECT_EQ(r.out, "retrieved 2\n" + Doc("b.txt") + "\n");
  r = Run({"search", Coll(), "--fields", "VdkVgwKey", "--keys", Doc("c.txt")});
  EXPECT_EQ(r.out, "retrieved 1\n" + Doc("c.txt") + "\n");
  r = Run({"search", Coll(), "--query", "ann", "--case", "--fields", "VdkVgwKey"});
  EXPECT_EQ(r.out, "retrieved 0\n");
  r = Run({"search", Coll(), "--query", "Ann", "--case", "--fields", "VdkVgwKey"});
  EXPECT_EQ(r.out, "retrieved 1\n" + Doc("b.txt") + "\n");
  r = Run(
      {"search", Coll(), "--query", "the nothing <AND>", "--freetext", "--fields", "VdkVgwKey"});
  EXPECT_EQ(r.out, "retrieved 1\n" + Doc("c.txt") + "\n");
  r = Run({"search", Coll(), "--query", "(budget"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("position 8"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"search"}).exit_code, 2);
}

TEST_F(ZrcollSearchTest, DocPrintsTheStreamWithMarkedHits) {
  Result r = Run({"doc", Coll(), "--query", "\"annual budget\"", "--rank", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "The {hl_on}annual budget{hl_of} report.");
  r = Run({"doc", Coll(), "--query", "\"annual budget\"", "--rank", "0", "--mode", "0"});
  EXPECT_EQ(r.out, "The annual budget report.");
  r = Run({"doc", Coll(), "--query", "budget", "--rank", "5"});
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(ZrcollSearchTest, WatchPrintsTheKeysOfNewMatchingDocuments) {
  pid_t watch = Start({"watch", Coll(), "--query", "invoice", "--seconds", "20"}, "watch");
  ASSERT_GT(watch, 0);
  for (int i = 0; i < 100 && Slurp(dir_ / "watch.out").find("watching") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fs::create_directories(dir_ / "new");
  std::ofstream(dir_ / "new/inv.txt") << "an invoice";
  std::ofstream(dir_ / "new/other.txt") << "something else";
  ASSERT_EQ(Run({"add", Coll(), (dir_ / "new").string(), "--quiet"}).exit_code, 0);
  std::string expected = "watching\n" + (dir_ / "new/inv.txt").string() + "\n";
  for (int i = 0; i < 100 && Slurp(dir_ / "watch.out") != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(watch, SIGTERM);
  Result r = Wait(watch, "watch");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected);
}

}  // namespace
