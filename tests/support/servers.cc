// SPDX-License-Identifier: GPL-3.0-or-later
// zrserver and xapian-tcpsrv processes for tests.
#include "zrtest/servers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "zrtest/files.h"
#include "zrtest/process.h"

namespace zr::test {

// Starts and stops server processes and finds out when they are ready: zrserver by the port in its
// file, xapian-tcpsrv by a line in its log. Both starts poll with WaitFor and look for that sign
// before they call waitpid, so a server found ready has not been reaped. A pid of 0 stands for no
// process. Once waitpid has returned a pid it must not be signalled again, as the system may give
// the number to another process.
int StartZrServer(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& port_file, pid_t* pid, std::chrono::milliseconds limit) {
  std::error_code ec;
  std::filesystem::remove(port_file, ec);
  *pid = Spawn(argv, env);
  if (*pid <= 0) {
    *pid = 0;
    return 0;
  }
  int port = 0;
  bool ended = false;
  WaitFor(
      [&] {
        port = std::atoi(ReadFile(port_file).c_str());
        ended = port <= 0 && waitpid(*pid, nullptr, WNOHANG) == *pid;
        return port > 0 || ended;
      },
      limit);
  if (port > 0) return port;
  if (!ended) StopProcess(*pid, SIGKILL);
  *pid = 0;
  return 0;
}

int StopProcess(pid_t pid, int sig) {
  if (pid <= 0) return -1;
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

ZrServer::~ZrServer() { Stop(); }

int ZrServer::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& port_file, std::chrono::milliseconds limit) {
  Stop();
  port_ = StartZrServer(argv, env, port_file, &pid_, limit);
  return port_;
}

int ZrServer::Stop(int sig) {
  const int status = StopProcess(pid_, sig);
  pid_ = 0;
  return status;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // The address still holds port 0, which makes bind choose a free port; getsockname then tells
  // which. Closing the socket gives the port up again, so it is not reserved for the caller.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

TcpSrv::~TcpSrv() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!log_.empty()) unlink(log_.c_str());
}

bool TcpSrv::Start(const std::string& database, const std::string& program) {
  // The server cannot take port 0, so a free port is picked first; between that and the
  // server's own bind another process may take it, and then the server ends: try a new port.
  char pattern[] = "/tmp/zrtest-tcpsrv-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return false;
  close(fd);
  log_ = pattern;
  for (int attempt = 0; attempt < 20; ++attempt) {
    port_ = FreePort();
    if (port_ == 0) continue;
    // Spawn truncates the log, so the text of an earlier attempt cannot be taken for this
    // server's.
    pid_ = Spawn({program, "--interface", "127.0.0.1", "--port", std::to_string(port_), database},
                 {}, log_);
    if (pid_ <= 0) {
      pid_ = 0;
      return false;
    }
    bool ended = false;
    const bool listening = WaitFor(
        [&] {
          if (ReadFile(log_).find("Listening...") != std::string::npos) return true;
          ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
          return ended;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    if (listening && !ended) return true;
    // Either the server ended and the lambda has reaped it, or it stayed silent for ten seconds
    // and is killed and reaped here. Both cases go on to another port, up to twenty attempts in
    // all.
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }
  port_ = 0;
  return false;
}

}  // namespace zr::test
