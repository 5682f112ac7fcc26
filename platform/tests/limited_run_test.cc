// SPDX-License-Identifier: GPL-3.0-or-later
// RunProgramLimited: output into a file descriptor, and the limits of time, output and memory.
// ServingProgram: many requests to one program, with the same limits per request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrplatform/launcher.h"

namespace zr {
namespace {

using Clock = std::chrono::steady_clock;

// Runs real programs, mostly small shell commands, under limits of time, output and memory and
// checks how each run is reported to have ended. RunProgramLimited sends a program's output to a
// descriptor the caller owns; the fixture backs it with a temporary file that Output reads back.
// ServingProgram keeps one program alive between calls of Ask, replaces it after a failure and
// ends it with the object. Tests that expect a kill also measure the time or look for the process
// in /proc, since the reported result alone would not show that it is gone.
class LimitedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zrlimited_XXXXXX";
    fd_ = mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    path_ = tmpl;
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  // Opens the file anew by its path, so reading does not move the offset of fd_, at which the next
  // run goes on writing.
  std::string Output() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Output lands at the current offset of fd_, so two runs in one test write one after the other
  // unless the test rewinds it.
  zr::ProgramResult Run(const std::vector<std::string>& argv, zr::ProgramLimits limits) {
    return zr::RunProgramLimited(argv, fd_, limits);
  }
  int fd_ = -1;
  std::string path_;
};

// Whether the process is gone (or a zombie no one has reaped yet).
bool Gone(pid_t pid) {
  // 200 tries, 10 ms apart, give a killed process about two seconds to disappear.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program's name stands in parentheses and may hold blanks or a ")" itself, so the search
    // is for the last one. The state letter is two places further: in "12 (sh) Z" the parenthesis
    // is at 6 and the Z at 8.
    size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(LimitedRunTest, PassesArgumentsAndOutputAndExitStatus) {
  const std::string tricky = "a b; $(echo no) 'q' \"d\" *";
  zr::ProgramResult r = Run({"printf", "%s|%s", tricky, "x"}, {});
  ASSERT_EQ(r.end, zr::ProgramEnd::kExited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(Output(), tricky + "|x");
  // The two extra bytes are the "|" and the "x".
  EXPECT_EQ(r.output_bytes, tricky.size() + 2);

  r = Run({"false"}, {});
  ASSERT_EQ(r.end, zr::ProgramEnd::kExited);
  EXPECT_EQ(r.exit_status, 1);
}

TEST_F(LimitedRunTest, ProgramsThatCannotStart) {
  for (const std::vector<std::string>& argv :
       std::vector<std::vector<std::string>>{{},
                                             {""},
                                             {"/nonexistent/zr-program"},
                                             {"zr-no-such-program-anywhere"},
                                             {"/etc/passwd"}}) {
    // In order: no program at all, an empty name, a missing path, a name not found on the search
    // path, and a file that is not executable. The end is the same for each of them.
    zr::ProgramResult r = Run(argv, {});
    EXPECT_EQ(r.end, zr::ProgramEnd::kNotStarted) << (argv.empty() ? "(empty)" : argv[0]);
  }
}

TEST_F(LimitedRunTest, StandardInputIsEmpty) {
  // cat reading a terminal or an inherited pipe would wait for the time limit.
  zr::ProgramLimits limits;
  limits.timeout_ms = 5000;
  zr::ProgramResult r = Run({"cat"}, limits);
  ASSERT_EQ(r.end, zr::ProgramEnd::kExited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output_bytes, 0u);
}

TEST_F(LimitedRunTest, TheTimeLimitKillsTheWholeGroup) {
  // The shell prints the process id of a background sleep and waits; the sleep is part of the
  // group and must go with it.
  zr::ProgramLimits limits;
  limits.timeout_ms = 500;
  auto start = Clock::now();
  // "wait" keeps the shell alive until the limit strikes, and $! is the process id of the sleep.
  zr::ProgramResult r = Run({"sh", "-c", "sleep 30 & echo $!; wait"}, limits);
  auto took = Clock::now() - start;
  EXPECT_EQ(r.end, zr::ProgramEnd::kTimedOut);
  EXPECT_LT(took, std::chrono::seconds(5));
  // What was written before the kill stays in the file, so the process id can still be read.
  std::string out = Output();
  ASSERT_FALSE(out.empty());
  pid_t background = static_cast<pid_t>(std::stol(out));
  EXPECT_TRUE(Gone(background)) << background;
}

TEST_F(LimitedRunTest, TheTimeLimitHoldsAfterTheProgramClosesItsOutput) {
  zr::ProgramLimits limits;
  limits.timeout_ms = 400;
  auto start = Clock::now();
  // "exec >&-" closes the output at once while the shell lives on. The end of output therefore
  // must not be taken for the end of the program, and the limit has to cover the wait for its exit
  // too.
  zr::ProgramResult r = Run({"sh", "-c", "exec >&-; sleep 30"}, limits);
  EXPECT_EQ(r.end, zr::ProgramEnd::kTimedOut);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(LimitedRunTest, AProgramThatEndsAfterClosingItsOutputIsWaitedFor) {
  // Its exit status is the one it ends with later, with and without a time limit.
  for (int timeout_ms : {0, 20000}) {
    zr::ProgramLimits limits;
    limits.timeout_ms = timeout_ms;
    // The 0.3 seconds lie between the end of output and the exit, so a status taken too early
    // would not be the 4.
    zr::ProgramResult r = Run({"sh", "-c", "echo early; exec >&-; sleep 0.3; exit 4"}, limits);
    EXPECT_EQ(r.end, zr::ProgramEnd::kExited) << timeout_ms;
    EXPECT_EQ(r.exit_status, 4) << timeout_ms;
  }
  EXPECT_EQ(Output(), "early\nearly\n");
}

TEST_F(LimitedRunTest, OutputBeyondTheCapStopsTheProgram) {
  zr::ProgramLimits limits;
  limits.timeout_ms = 20000;
  limits.max_output = 100000;
  auto start = Clock::now();
  // yes does not end by itself, so it is the cap that stops it, well before the 20 seconds.
  zr::ProgramResult r = Run({"yes", "flood"}, limits);
  EXPECT_EQ(r.end, zr::ProgramEnd::kOutputTooLong);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Counts the bytes kept up to the cap, not what the program went on to produce.
  EXPECT_EQ(r.output_bytes, 100000u);
  std::string out = Output();
  ASSERT_EQ(out.size(), 100000u);
  EXPECT_EQ(out.substr(0, 12), "flood\nflood\n");

  // Output of exactly the cap is not too long.
  ASSERT_EQ(ftruncate(fd_, 0), 0);
  // ftruncate leaves the offset where it was, at 100000. Without the seek the next output would
  // follow a hole of 100000 zero bytes.
  ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
  // "flood\n" is exactly 6 bytes long.
  limits.max_output = 6;
  r = Run({"printf", "flood\n"}, limits);
  EXPECT_EQ(r.end, zr::ProgramEnd::kExited);
  EXPECT_EQ(Output(), "flood\n");
}

TEST_F(LimitedRunTest, TheMemoryLimitBindsTheProgram) {
  if (!zr::FindProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::vector<std::string> argv = {"python3", "-c", "x = bytearray(400 << 20)"};
  zr::ProgramLimits limits;
  limits.timeout_ms = 20000;
  // The same command first runs without a memory limit, so that the failure below can be put down
  // to the limit and not to the command.
  zr::ProgramResult r = Run(argv, limits);
  ASSERT_EQ(r.end, zr::ProgramEnd::kExited);
  EXPECT_EQ(r.exit_status, 0) << "without a limit the allocation succeeds";
  limits.max_memory = 200u << 20;
  r = Run(argv, limits);
  ASSERT_EQ(r.end, zr::ProgramEnd::kExited);
  EXPECT_NE(r.exit_status, 0) << "400 MB cannot be had within 200 MB";
}

TEST_F(LimitedRunTest, AFailedWriteStopsTheProgram) {
  // Writing to a descriptor opened for reading fails, which gives a write error without needing a
  // full disk.
  int ro = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  zr::ProgramLimits limits;
  limits.timeout_ms = 20000;
  auto start = Clock::now();
  // Called directly because Run would pass the writable fd_.
  zr::ProgramResult r = zr::RunProgramLimited({"yes"}, ro, limits);
  close(ro);
  EXPECT_EQ(r.end, zr::ProgramEnd::kWriteFailed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// A program that serves requests: "slow" sleeps, "die" ends without an answer, "bye" answers
// and ends, "junk" answers out of protocol, "big" answers 100,000 bytes, "limit" its address
// space limit in KiB, "status N" status N and nothing; anything else comes back with status 0.
const char kServer[] = R"(while read n; do
  r=$(dd bs=1 count="$n" 2>/dev/null)
  case "$r" in
    slow) sleep 30 ;;
    die) exit 3 ;;
    bye) printf '0 0\n'; exit 0 ;;
    junk) printf 'what?\n' ;;
    big) printf '0 100000\n'; head -c 100000 /dev/zero | tr '\0' x ;;
    limit) v=$(ulimit -v); printf '0 %s\n%s' "${#v}" "$v" ;;
    status*) printf '%s 0\n' "${r#status }" ;;
    *) printf '0 %s\n%s' "${#r}" "$r" ;;
  esac
done)";

TEST(ServingProgramTest, OneProgramAnswersRequestAfterRequest) {
  // A request goes in as its length on a line and then its bytes: "first request" is sent as 13
  // and 13 bytes. The script answers with "0 13" on a line and the same bytes; Ask returns the 0
  // and stores the text.
  ServingProgram server({"sh", "-c", kServer}, {});
  std::string answer;
  EXPECT_EQ(server.Ask("first request", &answer), 0);
  EXPECT_EQ(answer, "first request");
  pid_t pid = server.pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(server.Ask("status 7", &answer), 7);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(server.Ask("a b\tc", &answer), 0);
  EXPECT_EQ(answer, "a b\tc");
  EXPECT_EQ(server.pid(), pid) << "the same program answered every request";
}

TEST(ServingProgramTest, AProgramThatFailsIsKilledAndTheNextRequestStartsAnother) {
  struct Case {
    const char* request;
    int timeout_ms;
  } cases[] = {{"slow", 300}, {"die", 20000}, {"junk", 20000}};
  // Only "slow" gets a short limit. The others have 20 seconds, so their failure within five comes
  // from the program's end or its malformed answer and not from the time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ProgramLimits limits;
    limits.timeout_ms = c.timeout_ms;
    ServingProgram server({"sh", "-c", kServer}, limits);
    std::string answer;
    // A first good request makes sure that a program is running, whose process id can be watched.
    ASSERT_EQ(server.Ask("hello", &answer), 0);
    pid_t first = server.pid();
    auto start = Clock::now();
    EXPECT_EQ(server.Ask(c.request, &answer), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(answer, "");
    // -1 means that no program is running; the next Ask starts one.
    EXPECT_EQ(server.pid(), -1);
    EXPECT_TRUE(Gone(first)) << "killed with its group (the sleep too) and reaped";
    EXPECT_EQ(server.Ask("again", &answer), 0);
    EXPECT_EQ(answer, "again");
    EXPECT_NE(server.pid(), first);
  }
}

TEST(ServingProgramTest, AProgramThatEndedBetweenRequestsIsStartedAgain) {
  ServingProgram server({"sh", "-c", kServer}, {});
  std::string answer;
  ASSERT_EQ(server.Ask("bye", &answer), 0);
  pid_t first = server.pid();
  // "bye" gets a proper answer before the program exits. Waiting here makes sure that the next Ask
  // really meets a program that has ended, not one about to end.
  ASSERT_TRUE(Gone(first));
  EXPECT_EQ(server.Ask("still there?", &answer), 0);
  EXPECT_EQ(answer, "still there?");
  EXPECT_NE(server.pid(), first);
}

TEST(ServingProgramTest, AnAnswerBeyondTheCapIsCutAndTheProgramGoesOn) {
  ProgramLimits limits;
  limits.max_output = 1000;
  ServingProgram server({"sh", "-c", kServer}, limits);
  std::string answer;
  // Unlike RunProgramLimited, which stops a program at the cap, a serving program keeps running
  // and the shortened answer counts as a success.
  EXPECT_EQ(server.Ask("big", &answer), 0);
  EXPECT_EQ(answer, std::string(1000, 'x'));
  pid_t pid = server.pid();
  EXPECT_EQ(server.Ask("next", &answer), 0) << "the rest of the big answer was read and dropped";
  EXPECT_EQ(answer, "next");
  EXPECT_EQ(server.pid(), pid);
}

TEST(ServingProgramTest, TheMemoryLimitBindsTheProgram) {
  ProgramLimits limits;
  limits.max_memory = 256u << 20;
  ServingProgram server({"sh", "-c", kServer}, limits);
  std::string answer;
  EXPECT_EQ(server.Ask("limit", &answer), 0);
  // ulimit -v reports KiB: 256 << 20 bytes are 262144 KiB.
  EXPECT_EQ(answer, std::to_string(256 * 1024));
}

TEST(ServingProgramTest, TheProgramEndsWithItsObjectAndAMissingOneNeverAnswers) {
  pid_t pid;
  {
    ServingProgram server({"sh", "-c", kServer}, {});
    std::string answer;
    ASSERT_EQ(server.Ask("x", &answer), 0);
    // The process id is copied out because the object, and the program with it, ends at the brace
    // below.
    pid = server.pid();
  }
  EXPECT_TRUE(Gone(pid));
  // Construction does not report the missing program; the first Ask does, and it also clears the
  // old text in answer.
  ServingProgram missing({"/nonexistent/zr-program", "--serve"}, {});
  std::string answer = "left over";
  EXPECT_EQ(missing.Ask("x", &answer), -1);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(missing.pid(), -1);
}

}  // namespace
}  // namespace zr
