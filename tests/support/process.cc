// SPDX-License-Identifier: GPL-3.0-or-later
// Running programs from tests by argument vector.
#include "zrtest/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "zrtest/files.h"

// Runs child programs by argument vector through posix_spawnp, with no shell between. Run waits
// for the child and collects its output, while Spawn returns at once with a pid that the caller
// must reap. Both open close-on-exec descriptors and hand them to Start, which puts them on 0, 1
// and 2. Run gathers output in unnamed files instead of pipes, so a child that writes much cannot
// block on a full pipe while Run only waits.
extern char** environ;

namespace zr::test {
namespace {

// A file descriptor closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An unnamed temporary file (gone when closed).
int TempFile() {
  char pattern[] = "/tmp/zrtest-run-XXXXXX";
  int fd = mkostemp(pattern, O_CLOEXEC);
  if (fd >= 0) unlink(pattern);
  return fd;
}

// The child writes through duplicates that share this descriptor's offset, so after the run it
// stands behind the last byte. Without the seek to 0 nothing would be read.
std::string ReadAll(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged. The
// closing null marks the end of the list for exec.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv with standard input, output and error on the given descriptors.
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
            int out, int err, const std::string& cwd) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec while the originals
  // close.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = -1;
  // An empty env means that the child inherits the environment of the test, not that it gets none.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                              env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

// A negative status means not started and is ruled out before the wait macros see it. On Linux
// exit 3 is the wait status 768, and death by SIGKILL is 9.
bool RunResult::Exited(int code) const {
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::string RunResult::Describe() const {
  if (status < 0) return "not started";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  Fd out(TempFile()), err(TempFile());
  Fd in(options.input.empty() ? open("/dev/null", O_RDONLY | O_CLOEXEC) : TempFile());
  if (out.get() < 0 || err.get() < 0 || in.get() < 0) return result;
  if (!options.input.empty()) {
    // The child shares this offset too: left behind the written input, it would give the child end
    // of file at once.
    if (write(in.get(), options.input.data(), options.input.size()) !=
            static_cast<ssize_t>(options.input.size()) ||
        lseek(in.get(), 0, SEEK_SET) != 0) {
      return result;
    }
  }
  const pid_t pid = Start(argv, options.env, in.get(), out.get(), err.get(), options.cwd);
  if (pid < 0) return result;
  int status = 0;
  // A program that outlives the limit is killed; its status then tells so.
  if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, options.limit,
               std::chrono::milliseconds(5))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  result.status = status;
  result.out = ReadAll(out.get());
  result.err = ReadAll(err.get());
  return result;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool keep = true;
    for (const std::string& prefix : drop)
      keep = keep && name.compare(0, prefix.size(), prefix) != 0;
    // An inherited variable goes when its whole name is in set, so HOME=/nowhere replaces HOME but
    // leaves HOMEPAGE. Entries of set are not tested against drop.
    for (const std::string& s : set) keep = keep && s.substr(0, s.find('=')) != name;
    if (keep) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log) {
  Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd out(log.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                     : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (in.get() < 0 || out.get() < 0) return -1;
  // Output and error share one open file and thus one offset, so neither overwrites the other in
  // the log.
  return Start(argv, env, in.get(), out.get(), out.get(), "");
}

}  // namespace zr::test
