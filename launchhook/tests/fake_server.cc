// SPDX-License-Identifier: GPL-3.0-or-later
// Stand-in for zrserver in the launcher's tests: appends one line about how it was started to the
// file "started" in its current directory and ends.
//
//   cwd=<current directory> argv0=<argv[0]> argc=<n> fds=<open descriptors> own_session=<0|1>
//   mask=<number of blocked signals> sigpipe=<dfl|ign|handler>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zr {
namespace {

int Main(int argc, char** argv) {
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(d)) continue;
      fds += (fds.empty() ? "" : ",") + std::string(e->d_name);
    }
    closedir(d);
  }
  char cwd[PATH_MAX] = "";
  if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '\0';
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  int blocked = 0;
  for (int sig = 1; sig < NSIG; ++sig) blocked += sigismember(&mask, sig) == 1;
  struct sigaction pipe_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  const char* sigpipe = pipe_action.sa_handler == SIG_DFL   ? "dfl"
                        : pipe_action.sa_handler == SIG_IGN ? "ign"
                                                            : "handler";
  std::string line = "cwd=" + std::string(cwd) + " argv0=" + argv[0] +
                     " argc=" + std::to_string(argc) + " fds=" + fds +
                     " own_session=" + (getsid(0) == getpid() ? "1" : "0") +
                     " mask=" + std::to_string(blocked) + " sigpipe=" + sigpipe + "\n";
  int fd = open("started", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
