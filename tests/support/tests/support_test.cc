// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zrtest/files.h"
#include "zrtest/process.h"
#include "zrtest/servers.h"

namespace zr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the support library against real files, environment variables, sockets and child
// processes. Small shell scripts and system programs play the servers, so neither zrserver nor
// xapian-tcpsrv has to be installed. Inner blocks end the life of an object early, so that the
// test can look at what its destructor left behind. Checks that later steps depend on are ASSERTs,
// which end the test.
TEST(TempDirTest, MadeFreshAndRemovedWithReadOnlyContents) {
  fs::path kept;
  {
    zr::test::TempDir dir("zrsupport");
    kept = dir.path();
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_TRUE(fs::is_empty(kept));
    EXPECT_EQ(kept.filename().string().rfind("zrsupport-", 0), 0u) << kept;
    ASSERT_TRUE(zr::test::WriteFile(dir / "a/b/c.txt", "text"));
    EXPECT_EQ(zr::test::ReadFile(dir.File("a/b/c.txt")), "text");
    // A folder without write permission still goes.
    ASSERT_EQ(chmod((dir / "a/b").c_str(), 0500), 0);
    // The same prefix is used while the first folder still exists, so the names must differ in
    // what follows it.
    zr::test::TempDir other("zrsupport");
    EXPECT_NE(other.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(ScopedEnvTest, SetsUnsetsAndRestores) {
  const char* kName = "ZRTEST_SCOPED_ENV_VALUE";
  // Starts from an unset variable, so that the last check proves that restoring can also mean
  // unsetting.
  unsetenv(kName);
  {
    zr::test::ScopedEnv set(kName, "one");
    ASSERT_NE(std::getenv(kName), nullptr);
    EXPECT_STREQ(std::getenv(kName), "one");
    {
      // A nullopt value unsets the variable for this block; the end of the block must bring back
      // "one", not the state before the outer object.
      zr::test::ScopedEnv unset(kName, std::nullopt);
      EXPECT_EQ(std::getenv(kName), nullptr);
    }
    EXPECT_STREQ(std::getenv(kName), "one");
  }
  EXPECT_EQ(std::getenv(kName), nullptr);
}

TEST(FilesTest, ReadMissingIsEmptyAndWriteIntoFileFails) {
  zr::test::TempDir dir;
  EXPECT_EQ(zr::test::ReadFile(dir / "missing"), "");
  ASSERT_TRUE(zr::test::WriteFile(dir / "f", "x"));
  // "f" is a regular file, so it cannot serve as the folder of "below".
  EXPECT_FALSE(zr::test::WriteFile(dir / "f/below", "y"));
  // The length 4 is given because a plain C string would end at the zero byte. The bytes a, 0, b
  // and 0xff show that neither zeros nor invalid UTF-8 are changed on the way.
  std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(zr::test::WriteFile(dir / "bin", bytes));
  EXPECT_EQ(zr::test::ReadFile(dir / "bin"), bytes);
}

TEST(RunTest, CapturesOutputErrorAndExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    std::string out;
    std::string err;
    int code;
  };
  const Case cases[] = {
      {{"/bin/echo", "a b", "c"}, "", "a b c\n", "", 0},
      {{"sh", "-c", "printf out; printf err >&2; exit 3"}, "", "out", "err", 3},
      {{"cat"}, "piped\ninput", "piped\ninput", "", 0},
      {{"cat"}, "", "", "", 0},  // standard input is /dev/null
      // Arguments reach the program as they are: no shell splits or expands them.
      {{"/bin/echo", "$HOME", "*", "a;b"}, "", "$HOME * a;b\n", "", 0},
  };
  for (const Case& c : cases) {
    zr::test::RunOptions options;
    options.input = c.input;
    zr::test::RunResult r = zr::test::Run(c.argv, options);
    EXPECT_TRUE(r.Exited(c.code)) << c.argv[0] << ": " << r.Describe();
    EXPECT_EQ(r.out, c.out) << c.argv.back();
    EXPECT_EQ(r.err, c.err) << c.argv.back();
  }
}

TEST(RunTest, EnvironmentAndWorkingFolder) {
  zr::test::TempDir dir;
  // Set before EnvironmentWith is called, since that copies the environment as it is at the call.
  zr::test::ScopedEnv dropped("XDG_TEST_DROP", "present");
  std::vector<std::string> env =
      zr::test::EnvironmentWith({"ZRTEST_A=1", "HOME=/nowhere"}, {"XDG_"});
  zr::test::RunOptions options;
  options.env = env;
  options.cwd = dir.path().string();
  // The shell prints "gone" only when XDG_TEST_DROP is unset; an empty value would print nothing.
  zr::test::RunResult r =
      zr::test::Run({"sh", "-c", "echo $ZRTEST_A $HOME ${XDG_TEST_DROP-gone}; pwd"}, options);
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  // The temporary folder may be reached through a symbolic link, so the expected path is resolved
  // first.
  EXPECT_EQ(r.out, "1 /nowhere gone\n" + fs::canonical(dir.path()).string() + "\n");
  int homes = 0;
  // The comparison adds 1 for each HOME entry. A second one would leave it to the child which of
  // the two counts.
  for (const std::string& e : env) homes += e.rfind("HOME=", 0) == 0;
  EXPECT_EQ(homes, 1) << "a set variable replaces the old one";
}

TEST(RunTest, KilledAfterTheLimitAndUnstartableReported) {
  zr::test::RunOptions options;
  // Far below the 30 seconds of the sleep, so only the kill in Run can end the program in time.
  options.limit = 200ms;
  zr::test::RunResult slow = zr::test::Run({"sleep", "30"}, options);
  ASSERT_TRUE(WIFSIGNALED(slow.status)) << slow.Describe();
  EXPECT_EQ(WTERMSIG(slow.status), SIGKILL);
  EXPECT_EQ(slow.Describe(), "signal 9");
  EXPECT_FALSE(slow.Exited(0));

  zr::test::RunResult missing = zr::test::Run({"/nonexistent/zrtest-program"});
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.Describe(), "not started");
  EXPECT_FALSE(missing.Exited(0));
  // An empty argument vector has no program to name, and Start refuses it before spawning.
  EXPECT_EQ(zr::test::Run({}).status, -1);
}

TEST(ServersTest, FreePortCanBeBound) {
  const int port = zr::test::FreePort();
  ASSERT_GT(port, 0);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // FreePort has closed its own socket, which never listened, so the same port can be bound again
  // here.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
  close(fd);
}

TEST(ServersTest, TcpSrvWaitsForListeningAndRetriesAServerThatEnded) {
  zr::test::TempDir dir;
  // Stand-ins for xapian-tcpsrv: one that ends at once (as when its port was taken), one that
  // says it listens on the port it was given.
  const std::string ends = dir.File("ends.sh"), listens = dir.File("listens.sh");
  // This script never says "Listening...", so each attempt sees it end and Start gives up only
  // after its last one. The database path need not exist, as both scripts ignore their arguments.
  ASSERT_TRUE(zr::test::WriteFile(ends, "#!/bin/sh\necho 'already in use' >&2\nexit 69\n"));
  // exec puts sleep in the place of the shell under the same pid, so the SIGKILL of the destructor
  // ends it and leaves no orphan.
  ASSERT_TRUE(zr::test::WriteFile(listens, "#!/bin/sh\necho Listening...\nexec sleep 30\n"));
  ASSERT_EQ(chmod(ends.c_str(), 0700), 0);
  ASSERT_EQ(chmod(listens.c_str(), 0700), 0);
  {
    zr::test::TcpSrv failing;
    EXPECT_FALSE(failing.Start(dir.File("db"), ends));
    EXPECT_EQ(failing.pid(), 0);
  }
  zr::test::TcpSrv server;
  ASSERT_TRUE(server.Start(dir.File("db"), listens));
  EXPECT_GT(server.pid(), 0);
  EXPECT_GT(server.port(), 0);
  EXPECT_EQ(server.address(), "tcp://127.0.0.1:" + std::to_string(server.port()));
}

TEST(ServersTest, ZrServerStartFailsWithoutPortFile) {
  zr::test::TempDir dir;
  zr::test::ZrServer server;
  // A program that never writes the port file: Start gives up and leaves nothing running.
  EXPECT_EQ(server.Start({"sleep", "30"}, {}, dir.File("port"), 300ms), 0);
  // The pid is back at 0 after the failed start, which is why Stop then has nothing to signal and
  // gives -1.
  EXPECT_EQ(server.pid(), 0);
  EXPECT_EQ(server.Stop(), -1);
  // A program that writes a port and stays is taken as started; Stop ends it.
  const std::string script = "echo 4242 > '" + dir.File("port") + "'; exec sleep 30";
  EXPECT_EQ(server.Start({"sh", "-c", script}, {}, dir.File("port")), 4242);
  EXPECT_GT(server.pid(), 0);
  const int status = server.Stop(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // A program that ends at once is noticed without waiting for the limit; the port file of the
  // run before was removed, so its port is not taken for this one's.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Start({"true"}, {}, dir.File("port"), 10s), 0);
  // The bound of 5 seconds lies well below the limit of 10, so a start that waited the limit out
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace zr
