// SPDX-License-Identifier: GPL-3.0-or-later
// The single-instance control of zrserver: one server per user, found through its control socket.
//
// The socket is "ZRServer32" in the user's control folder: $XDG_RUNTIME_DIR/zoranel, or without a
// runtime folder "zoranel-control" in the user's cache folder ($XDG_CACHE_HOME, ~/.cache), never
// a predictable name in a shared folder that another user could make first. It is a folder of the
// user's own with mode 0700; a folder that is a link or belongs to someone else is refused, by
// the server and by the clients that send it commands. A server holds
// the lock file "ZRServer32.lock" beside the socket for its whole life, so two starts at the same
// instant give exactly one server, and a server killed with -9 leaves nothing that stops the next
// start (the kernel drops the lock; the next server replaces the stale socket).
//
// The protocol is one line per connection: the client sends a command ("OPEN", "EXIT",
// "LANGUAGE <code>", "STATUS", "ADDRESS": the user interface's address with its access token,
// "NEWTOKEN": renew the token) and a line feed, the server answers one line and closes. Unknown or
// malformed commands get "ERROR" and a log line.
//
// Threads: ControlServer runs its handler on its own thread, one request at a time.
#ifndef ZRAPP_CONTROL_H_
#define ZRAPP_CONTROL_H_

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace zr {

// The control folder of the server that keeps the settings in |config_home| (not created):
// "zoranel" in the runtime folder (else "zoranel-control" in the cache folder), with "-" and a hash
// of |config_home| appended when that is not the user's default configuration folder, so that a
// server started with other settings (a test, a second profile) has a control of its own.
std::string ControlFolder(const std::string& config_home);

// Tells a service manager that started the server (systemd, Type=notify) that it is ready:
// "READY=1" to $NOTIFY_SOCKET. Nothing happens without one.
void NotifyReady();

// The server's log: $XDG_STATE_HOME/zoranel/zrserver.log (default ~/.local/state), one time-stamped
// line per event, at most 1 MiB; a full log is moved to zrserver.log.1 (replacing it). Lines also
// go to standard error when it is a terminal. Any thread may log.
void OpenLog();
// The folder of the log, $XDG_STATE_HOME/zoranel (not created).
std::string LogFolder();
void LogLine(std::string_view text);

// Makes the control folder (and the folders above it, mode 0700) when missing and checks that it
// is the user's own, a real folder; one open to others is made 0700. Returns 0, or -1 with the
// reason in *error ("... belongs to another user ...").
int PrepareControlFolder(const std::string& folder, std::string* error);

// Checks, without changing anything, that the control folder is the user's own real folder with
// mode 0700. Returns 0 when it is, 1 when there is none, or -1 with the reason in *error.
int CheckControlFolder(const std::string& folder, std::string* error);

// Sends |command| to the running server. Returns 0 with its answer line (without the line feed)
// in *reply, or -1 when no server answers within |timeout_ms| or the folder fails
// CheckControlFolder (no connection is made).
int SendControlCommand(const std::string& folder, std::string_view command, std::string* reply,
                       int timeout_ms = 2000);

class ControlServer {
 public:
  // Answers one command line with one line.
  using Handler = std::function<std::string(std::string_view command)>;

  explicit ControlServer(std::string folder) : folder_(std::move(folder)) {}
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Takes the lock and binds the socket (replacing a stale one). Returns 0; 1 when another
  // server holds the lock (it runs, or is starting); -1 with the reason in *error.
  [[nodiscard]] int Bind(std::string* error);
  // Serves requests on a thread of its own until Stop.
  void Start(Handler handler);
  // Stops serving, removes the socket and releases the lock.
  void Stop();

 private:
  void Serve();

  std::string folder_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  Handler handler_;
  std::thread thread_;
};

}  // namespace zr

#endif  // ZRAPP_CONTROL_H_
