// Program start (posix_spawn, no shell) and the desktop opener.
#include "zrplatform/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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

bool FindProgram(const std::string& name) {
  if (name.empty()) return false;
  auto executable = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name);
  std::string path = EnvValue("PATH", "/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (executable(dir + "/" + name)) return true;
    start = end + 1;
  }
  return false;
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
  std::thread([child] {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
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
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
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
