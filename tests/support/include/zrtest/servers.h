// SPDX-License-Identifier: GPL-3.0-or-later
// Server processes for tests: a real zrserver on a port of the system's choice, and xapian-tcpsrv
// serving a database on a free port of the loopback interface.
//
// Each object owns its process and ends it when it goes (SIGTERM for zrserver, SIGKILL for
// xapian-tcpsrv). Not thread-safe.
#ifndef ZRTEST_SERVERS_H_
#define ZRTEST_SERVERS_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zr::test {

// Starts zrserver (|argv|, environment |env|; the configuration must ask for port 0) and waits up
// to |limit| until it has written a port into |port_file| (an old one is removed first). Returns
// the port and sets |*pid|; when no port came, returns 0 with |*pid| 0 and the process ended.
int StartZrServer(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& port_file, pid_t* pid,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

// Sends |sig| to |pid| and waits for its end. Returns the wait status; -1 for no process (0).
int StopProcess(pid_t pid, int sig = SIGTERM);

// A zrserver owned by the object: StartZrServer and StopProcess, and SIGTERM at the end.
class ZrServer {
 public:
  ZrServer() = default;
  ~ZrServer();
  ZrServer(const ZrServer&) = delete;
  ZrServer& operator=(const ZrServer&) = delete;

  // As StartZrServer; a server started before is stopped first.
  int Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& port_file,
            std::chrono::milliseconds limit = std::chrono::seconds(20));

  // As StopProcess; -1 when nothing runs.
  int Stop(int sig = SIGTERM);

  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

class TcpSrv {
 public:
  TcpSrv() = default;
  ~TcpSrv();
  TcpSrv(const TcpSrv&) = delete;
  TcpSrv& operator=(const TcpSrv&) = delete;

  // Starts |program| (xapian-tcpsrv) serving |database| read-only on 127.0.0.1. The port is one
  // the system just had free; when another process takes it first, the server ends with "already
  // in use" and the start is tried again on a new port. Returns whether the server is listening
  // (it has said so itself); address() is then "tcp://127.0.0.1:PORT".
  bool Start(const std::string& database, const std::string& program = "/usr/bin/xapian-tcpsrv");

  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
  std::string log_;
};

// A loopback TCP port that was free a moment ago; 0 when none could be had.
int FreePort();

}  // namespace zr::test

#endif  // ZRTEST_SERVERS_H_
