// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrplatform/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace zr {
namespace {

// Runs small real programs through RunProgram, StartProgram and the launcher classes, and judges
// them by their exit status, their captured output or a file they create. A started program is not
// waited for by its starter, so the tests poll for its file, 500 times 10 ms apart, which is about
// five seconds. The fixture gives each test its own folder. The launcher in use is shared by the
// whole process, so the test that replaces it must put the default back.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/zrlaunch_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // Files go before the folder because rmdir removes just empty ones. A name that was handed out
    // but not created makes unlink fail without harm.
    for (const std::string& f : made_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // Creates nothing: it notes the path for TearDown and returns it. A file made without this call
  // would keep the folder from being removed.
  std::string File(const std::string& name) {
    made_.push_back(dir_ + "/" + name);
    return made_.back();
  }
  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(LauncherTest, RunProgramPassesArgumentsWithoutAShell) {
  std::string out;
  int status = -1;
  const std::string tricky = "a;b $(touch x) `y` | z > w \"q\" '";
  ASSERT_EQ(zr::RunProgram({"printf", "%s", tricky}, 5000, 4096, &out, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, tricky);

  // A program that ran and failed is still a successful run: the call returns 0 and the exit code
  // goes into status. The -1 below stands for programs that could not be started.
  ASSERT_EQ(zr::RunProgram({"false"}, 5000, 16, &out, &status), 0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(zr::RunProgram({"/nonexistent/zr-program"}, 5000, 16, &out, &status), -1);
  EXPECT_EQ(zr::RunProgram({}, 5000, 16, &out, &status), -1);
}

TEST_F(LauncherTest, RunProgramLimitsOutputAndTime) {
  std::string out;
  int status = -1;
  // 300000 bytes are more than a pipe holds by default on Linux, so head can end with status 0
  // only if the reader goes on past the 10 bytes it keeps.
  ASSERT_EQ(zr::RunProgram({"head", "-c", "300000", "/dev/zero"}, 10000, 10, &out, &status), 0);
  EXPECT_EQ(out.size(), 10u);
  EXPECT_EQ(status, 0) << "the rest of the output is drained, not cut off";

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zr::RunProgram({"sleep", "10"}, 200, 16, &out, &status), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(LauncherTest, StartProgramRunsDetached) {
  const std::string odd = File("a b;c $(x)");
  pid_t pid = 0;
  ASSERT_EQ(zr::StartProgram({"touch", odd}, &pid), 0);
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(WaitForFile(odd));
  EXPECT_EQ(zr::StartProgram({"/nonexistent/zr-program"}), -1);
  EXPECT_EQ(zr::StartProgram({}), -1);
  EXPECT_EQ(zr::StartProgram({""}), -1);
}

TEST_F(LauncherTest, DesktopLauncherOpensWithTheConfiguredProgram) {
  EXPECT_EQ(zr::DesktopLauncher().OpenCommand("http://127.0.0.1:8431/"),
            (std::vector<std::string>{"xdg-open", "http://127.0.0.1:8431/"}));
  // The configured command is split into words with its quotes honoured, and a target that begins
  // with "-" gets "./" in front so that the program does not take it for an option.
  EXPECT_EQ(zr::DesktopLauncher("my-browser --new-window \"/opt/a b/x\"").OpenCommand("-rf"),
            (std::vector<std::string>{"my-browser", "--new-window", "/opt/a b/x", "./-rf"}));

  const std::string target = File("opened file");
  zr::DesktopLauncher touch("touch");
  EXPECT_EQ(touch.Open(target), 0);
  EXPECT_TRUE(WaitForFile(target));
  EXPECT_EQ(touch.Open(""), -1);

  const std::string started = File("started");
  EXPECT_EQ(touch.Start({"touch", started}), 0);
  EXPECT_TRUE(WaitForFile(started));
  EXPECT_EQ(zr::DesktopLauncher("/nonexistent/zr-opener").Open(target), -1);
}

TEST_F(LauncherTest, CurrentLauncherCanBeReplacedByARecorder) {
  auto recorder = std::make_shared<zr::RecordingLauncher>();
  zr::SetLauncher(recorder);
  EXPECT_EQ(zr::CurrentLauncher()->Open("file:///x"), 0);
  EXPECT_EQ(zr::CurrentLauncher()->Start({"zrserver", "--embedding"}), 0);
  std::vector<zr::RecordingLauncher::Call> calls = recorder->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "open");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"file:///x"});
  EXPECT_EQ(calls[1].kind, "start");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"zrserver", "--embedding"}));

  // The constructor's argument is the result that Open returns.
  zr::SetLauncher(std::make_shared<zr::RecordingLauncher>(-1));
  EXPECT_EQ(zr::CurrentLauncher()->Open("x"), -1);
  // Null brings the default DesktopLauncher back, so the recorder does not stay in place for tests
  // that run later in this process.
  zr::SetLauncher(nullptr);
  EXPECT_NE(dynamic_cast<zr::DesktopLauncher*>(zr::CurrentLauncher().get()), nullptr);
}

}  // namespace
}  // namespace zr
