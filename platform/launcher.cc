// SPDX-License-Identifier: GPL-3.0-or-later
// Program start (posix_spawn, no shell) and the desktop opener.
#include "zrplatform/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "zrplatform/system.h"
#include "zrplatform/tokenizer.h"

extern char** environ;

namespace zr {
namespace {

std::vector<char*> ArgPointers(const std::vector<std::string>& argv) {
  std::vector<char*> ptrs;
  ptrs.reserve(argv.size() + 1);
  for (const std::string& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
  ptrs.push_back(nullptr);
  return ptrs;
}

// Spawn attributes shared by all children: an empty signal mask and default handling of the
// signals the server may catch or ignore, so a child does not inherit the server's choices.
class SpawnAttr {
 public:
  explicit SpawnAttr(bool new_session) {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) {
      sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::mutex g_launcher_mu;
std::shared_ptr<Launcher>& LauncherSlot() {
  static auto* slot = new std::shared_ptr<Launcher>(std::make_shared<DesktopLauncher>());
  return *slot;
}

}  // namespace

namespace {

// The executable file |name| names (a path, or a name looked up in PATH), or "".
std::string ResolveProgram(const std::string& name) {
  if (name.empty()) return {};
  auto executable = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  std::string path = EnvValue("PATH", "/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (executable(dir + "/" + name)) return dir + "/" + name;
    start = end + 1;
  }
  return {};
}

// Writes all of |data|; false on an error other than EINTR.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The child's side of SpawnLimited, between fork and exec: only async-signal-safe calls. |in_fd|
// -1 gives the program /dev/null as its standard input. Reports a failure as its errno through
// |report| and ends.
[[noreturn]] void ExecLimited(const char* file, char* const* args, int in_fd, int out_fd,
                              int report, size_t max_memory) {
  setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) {
    sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (max_memory > 0) {
    struct rlimit lim = {max_memory, max_memory};
    setrlimit(RLIMIT_AS, &lim);
  }
  int in = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY | O_CLOEXEC);
  int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err, 2) < 0) {
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
  }
  execve(file, args, environ);
  int e = errno;
  (void)!write(report, &e, sizeof e);
  _exit(127);
}

// Waits for |child| to end; returns its wait status.
int Reap(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Starts |argv| as ExecLimited runs it, with |in_fd| and |out_fd| as its standard input and
// output (the caller closes its own copies). Returns the child's process id, or -1 when the
// program could not start (a failed exec is reaped here).
pid_t SpawnLimited(const std::vector<std::string>& argv, int in_fd, int out_fd, size_t max_memory) {
  if (argv.empty()) return -1;
  // Everything the child needs is prepared before fork: between fork and exec a multithreaded
  // process may not allocate.
  std::string file = ResolveProgram(argv[0]);
  if (file.empty()) return -1;
  std::vector<char*> args = ArgPointers(argv);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child == 0) ExecLimited(file.c_str(), args.data(), in_fd, out_fd, report[1], max_memory);
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    return -1;
  }
  // Both sides set the group, so that a kill never misses it whichever runs first.
  setpgid(child, child);
  int exec_errno = 0;
  ssize_t got;
  while ((got = read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got > 0) {
    Reap(child);
    return -1;
  }
  return child;
}

// Kills |child|'s process group (the child is not reaped yet, so its id still names the group)
// and reaps the child; returns its wait status.
int KillAndReap(pid_t child) {
  kill(-child, SIGKILL);
  return Reap(child);
}

}  // namespace

bool FindProgram(const std::string& name) { return !ResolveProgram(name).empty(); }

ProgramResult RunProgramLimited(const std::vector<std::string>& argv, int out_fd,
                                const ProgramLimits& limits) {
  ProgramResult result;
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  pid_t child = SpawnLimited(argv, -1, out_pipe[1], limits.max_memory);
  close(out_pipe[1]);
  if (child < 0) {
    close(out_pipe[0]);
    return result;
  }
  int status = 0;
  const long long deadline = limits.timeout_ms > 0 ? NowMs() + limits.timeout_ms : 0;
  ProgramEnd end = ProgramEnd::kExited;
  char buf[65536];
  for (;;) {
    int wait_ms = -1;
    if (deadline != 0) {
      long long left = deadline - NowMs();
      if (left <= 0) {
        end = ProgramEnd::kTimedOut;
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    struct pollfd p = {out_pipe[0], POLLIN, 0};
    int ready = poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) {
      end = ProgramEnd::kWriteFailed;
      break;
    }
    if (ready <= 0) continue;
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t take = static_cast<size_t>(n);
    bool too_long = false;
    if (limits.max_output > 0 && result.output_bytes + take > limits.max_output) {
      take = limits.max_output - result.output_bytes;
      too_long = true;
    }
    if (!WriteAll(out_fd, buf, take)) {
      end = ProgramEnd::kWriteFailed;
      break;
    }
    result.output_bytes += take;
    if (too_long) {
      end = ProgramEnd::kOutputTooLong;
      break;
    }
  }
  close(out_pipe[0]);
  // A program may close its output and go on running: the time limit holds until it ends. Its
  // end usually comes just after its output's: the wait is on a pidfd (readable once the child
  // has ended), so that it costs no polling delay; without one, every 5 ms.
  int pidfd = end == ProgramEnd::kExited ? pidfd_open(child, 0) : -1;
  while (end == ProgramEnd::kExited) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) break;
    long long left = deadline != 0 ? deadline - NowMs() : -1;
    if (deadline != 0 && left <= 0) {
      end = ProgramEnd::kTimedOut;
      break;
    }
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (end != ProgramEnd::kExited) status = KillAndReap(child);
  result.end = end;
  if (end == ProgramEnd::kExited) result.exit_status = ExitStatus(status);
  return result;
}

namespace {

// Reads "STATUS LENGTH" (two decimal numbers).
bool ParseAnswerLine(std::string_view line, int* status, size_t* length) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  const char* end = line.data() + line.size();
  auto s = std::from_chars(line.data(), line.data() + blank, *status);
  auto l = std::from_chars(line.data() + blank + 1, end, *length);
  return s.ec == std::errc() && s.ptr == line.data() + blank && *status >= 0 &&
         l.ec == std::errc() && l.ptr == end;
}

}  // namespace

ServingProgram::ServingProgram(std::vector<std::string> argv, ProgramLimits limits)
    : argv_(std::move(argv)), limits_(limits) {}

ServingProgram::~ServingProgram() { Stop(false); }

bool ServingProgram::Start() {
  // One socket is the program's standard input and output: sends to it never raise SIGPIPE.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  pid_t child = SpawnLimited(argv_, sv[1], sv[1], limits_.max_memory);
  close(sv[1]);
  if (child < 0) {
    close(sv[0]);
    return false;
  }
  pid_ = child;
  fd_ = sv[0];
  return true;
}

void ServingProgram::Stop(bool at_once) {
  if (pid_ < 0) return;
  if (!at_once) {
    // The end of its input asks the program to end; it is killed if it has not within a second.
    shutdown(fd_, SHUT_WR);
    int pidfd = pidfd_open(pid_, 0);
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      while (poll(&p, 1, 1000) < 0 && errno == EINTR) {
      }
      close(pidfd);
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
  }
  close(fd_);
  fd_ = -1;
  if (pid_ > 0) KillAndReap(pid_);
  pid_ = -1;
}

int ServingProgram::Ask(std::string_view request, std::string* answer) {
  answer->clear();
  int ended = 0;
  if (pid_ > 0 && waitpid(pid_, &ended, WNOHANG) == pid_) {  // ended since the last request
    close(fd_);
    fd_ = -1;
    pid_ = -1;
  }
  if (pid_ < 0 && !Start()) return -1;
  const long long deadline = limits_.timeout_ms > 0 ? NowMs() + limits_.timeout_ms : 0;
  // Waits until the socket is ready for |events| (or has ended); false at the deadline.
  auto ready = [&](short events) {
    for (;;) {
      int wait_ms = -1;
      if (deadline != 0) {
        long long left = deadline - NowMs();
        if (left <= 0) return false;
        wait_ms = static_cast<int>(left);
      }
      struct pollfd p = {fd_, events, 0};
      int n = poll(&p, 1, wait_ms);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };
  auto send_all = [&](std::string_view data) {
    while (!data.empty()) {
      if (!ready(POLLOUT)) return false;
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  // Up to |size| bytes; 0 at the program's end, at the deadline or on an error.
  auto receive = [&](char* buf, size_t size) -> size_t {
    for (;;) {
      if (!ready(POLLIN)) return 0;
      ssize_t n = recv(fd_, buf, size, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  };
  bool ok = send_all(std::to_string(request.size()) + "\n") && send_all(request);
  std::string line;
  bool line_ended = false;
  char c = 0;
  while (ok && !line_ended && line.size() < 64) {
    ok = receive(&c, 1) == 1;
    line_ended = c == '\n';
    if (ok && !line_ended) line += c;
  }
  int status = -1;
  size_t length = 0;
  ok = ok && line_ended && ParseAnswerLine(line, &status, &length);
  char buf[65536];
  while (ok && length > 0) {
    size_t n = receive(buf, std::min(sizeof buf, length));
    ok = n > 0;
    length -= n;
    size_t room = limits_.max_output > 0 ? limits_.max_output - answer->size() : n;
    answer->append(buf, std::min(n, room));
  }
  if (!ok) {
    Stop(true);
    answer->clear();
    return -1;
  }
  return status;
}

int StartProgram(const std::vector<std::string>& argv, pid_t* pid) {
  if (argv.empty() || argv[0].empty()) return -1;
  FileActions actions;
  // A detached program must not hold the caller's output open: a caller piped into another
  // program would otherwise never see the end of its output.
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  SpawnAttr attr(true);
  std::vector<char*> args = ArgPointers(argv);
  pid_t child = 0;
  if (posix_spawnp(&child, args[0], actions.get(), attr.get(), args.data(), environ) != 0) {
    return -1;
  }
  if (pid != nullptr) *pid = child;
  // The child runs on its own; a small waiting thread keeps it from staying a zombie.
  std::thread([child] { Reap(child); }).detach();
  return 0;
}

int RunProgram(const std::vector<std::string>& argv, int timeout_ms, size_t max_output,
               std::string* output, int* exit_status) {
  output->clear();
  if (argv.empty() || argv[0].empty()) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), fds[1], 1);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  SpawnAttr attr(false);
  std::vector<char*> args = ArgPointers(argv);
  pid_t child = 0;
  int rc = posix_spawnp(&child, args[0], actions.get(), attr.get(), args.data(), environ);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  const long long deadline = NowMs() + timeout_ms;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    long long left = deadline - NowMs();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = max_output > output->size() ? max_output - output->size() : 0;
    output->append(buf, std::min(room, static_cast<size_t>(n)));
  }
  close(fds[0]);
  if (timed_out) kill(child, SIGKILL);
  int status = Reap(child);
  if (timed_out) return -1;
  if (exit_status != nullptr) *exit_status = ExitStatus(status);
  return 0;
}

DesktopLauncher::DesktopLauncher(std::string opener) {
  if (!opener.empty()) {
    Tokenizer tok;
    if (TokenizerInit(&tok, opener.data(), 1, " \t", "", "\"\"", "", 0) == 0) {
      while (char* t = TokenizerNext(&tok)) opener_.emplace_back(t);
    }
    TokenizerFree(&tok);
  }
  if (opener_.empty()) opener_.push_back("xdg-open");
}

std::vector<std::string> DesktopLauncher::OpenCommand(const std::string& target) const {
  std::vector<std::string> argv = opener_;
  argv.push_back(target);
  if (!target.empty() && target[0] == '-') argv.back().insert(0, "./");
  return argv;
}

int DesktopLauncher::Open(const std::string& target) {
  if (target.empty()) return -1;
  return StartProgram(OpenCommand(target));
}

int DesktopLauncher::Start(const std::vector<std::string>& argv) { return StartProgram(argv); }

int RecordingLauncher::Open(const std::string& target) {
  std::lock_guard<std::mutex> guard(mu_);
  calls_.push_back({"open", {target}});
  return result_;
}

int RecordingLauncher::Start(const std::vector<std::string>& argv) {
  std::lock_guard<std::mutex> guard(mu_);
  calls_.push_back({"start", argv});
  return result_;
}

std::vector<RecordingLauncher::Call> RecordingLauncher::calls() const {
  std::lock_guard<std::mutex> guard(mu_);
  return calls_;
}

std::shared_ptr<Launcher> CurrentLauncher() {
  std::lock_guard<std::mutex> guard(g_launcher_mu);
  return LauncherSlot();
}

void SetLauncher(std::shared_ptr<Launcher> launcher) {
  std::lock_guard<std::mutex> guard(g_launcher_mu);
  LauncherSlot() = launcher ? std::move(launcher) : std::make_shared<DesktopLauncher>();
}

}  // namespace zr
