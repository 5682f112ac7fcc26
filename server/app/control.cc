// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrapp/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "zrplatform/fileio.h"
#include "zrplatform/system.h"

namespace zr {
namespace {

// Lets one server per control folder take one-line commands from processes of the same user over a
// Unix socket, and keeps the server's log. PrepareControlFolder makes the folder that Bind needs
// for its file lock and socket; Start then runs Serve on a thread, and Stop ends the thread and
// releases both. SendControlCommand is the client side: it checks the folder, sends a line and
// waits for one back. Log lines stay out of the file until OpenLog has set its path.
constexpr char kSocketName[] = "ZRServer32";
constexpr size_t kMaxLine = 1024;

// The socket's address. A socket path holds at most 107 bytes; a longer one (a deep cache
// folder) is reached through the folder opened here, as /proc/self/fd/N/ZRServer32.
class SocketAddress {
 public:
  explicit SocketAddress(const std::string& folder) {
    std::string path = folder + "/" + kSocketName;
    // The terminating zero needs a byte too, so 107 characters fit and 108 do not; with descriptor
    // 12 the short form /proc/self/fd/12/ZRServer32 takes 27.
    if (path.size() >= sizeof(addr_.sun_path)) {
      dir_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dir_fd_ < 0) return;
      path = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + kSocketName;
    }
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
    ok_ = true;
  }
  ~SocketAddress() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool ok() const { return ok_; }
  const char* path() const { return addr_.sun_path; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  static socklen_t size() { return sizeof(sockaddr_un); }

 private:
  sockaddr_un addr_{};
  // Held until destruction, because the /proc path works only while this descriptor is open.
  int dir_fd_ = -1;
  bool ok_ = false;
};

// Why the folder |st| describes cannot be the control folder |folder|, or "" when it can: it
// must be a real folder (not a link) of this user. With |open_ok| a folder open to others is
// accepted (the caller makes it 0700).
std::string ControlFolderFault(const std::string& folder, const struct stat& st, bool open_ok) {
  if (S_ISLNK(st.st_mode)) return "the control folder " + folder + " is a link, not a folder";
  if (!S_ISDIR(st.st_mode)) return "the control folder " + folder + " is not a folder";
  if (st.st_uid != ::getuid()) {
    return "the control folder " + folder + " belongs to another user (uid " +
           std::to_string(st.st_uid) + "); remove it or set XDG_RUNTIME_DIR";
  }
  if (!open_ok && (st.st_mode & 0077) != 0) {
    return "the control folder " + folder + " is open to other users";
  }
  return "";
}

// Reads one line (at most kMaxLine bytes) until the line feed, the end or the deadline.
bool ReadLine(int fd, std::string* line, int timeout_ms) {
  line->clear();
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[256];
  // The size is tested before each read of up to 256 bytes, so a line may run a little past 1024
  // before it is refused.
  while (line->size() <= kMaxLine) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // Text without a line feed still counts as a line when the stream ends, but not when time runs
    // out.
    if (n <= 0) return !line->empty();
    line->append(buffer, static_cast<size_t>(n));
    size_t nl = line->find('\n');
    if (nl != std::string::npos) {
      line->resize(nl);
      return true;
    }
  }
  return false;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string ControlFolder(const std::string& config_home) {
  std::string home = EnvValue("HOME");
  if (home.empty() || home[0] != '/') home = PasswordHome();
  std::string runtime = EnvValue("XDG_RUNTIME_DIR");
  std::string folder;
  if (!runtime.empty() && runtime[0] == '/') {
    folder = runtime + "/zoranel";
  } else {
    // Not a shared folder such as /tmp, where another user could make the name first: the
    // user's own cache folder.
    std::string cache = EnvValue("XDG_CACHE_HOME");
    if (cache.empty() || cache[0] != '/') cache = home + "/.cache";
    folder = cache + "/zoranel-control";
  }
  // A configuration folder other than the home's .config gets a suffix of its own, meant to keep
  // servers with different settings on different sockets. Server and client must compute the same
  // name here.
  if (ResolvePath(config_home) != ResolvePath(".config", home)) {
    // FNV-1a over the folder's path: a short, stable name.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : ResolvePath(config_home)) h = (h ^ c) * 1099511628211ull;
    char hex[20];
    std::snprintf(hex, sizeof(hex), "-%08llx", static_cast<unsigned long long>(h & 0xffffffffu));
    folder += hex;
  }
  return folder;
}

void NotifyReady() {
  std::string target = EnvValue("NOTIFY_SOCKET");
  if (target.empty()) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (target.size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, target.data(), target.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Both lengths below leave out the closing zero; in an abstract socket name it would count as
  // part of the name.
  static const char kReady[] = "READY=1";
  ::sendto(fd, kReady, sizeof(kReady) - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size()));
  ::close(fd);
}

namespace {

std::mutex g_log_lock;
std::string g_log_path;
constexpr off_t kLogMax = 1 << 20;

}  // namespace

std::string LogFolder() {
  std::string state = EnvValue("XDG_STATE_HOME");
  if (state.empty() || state[0] != '/') {
    std::string home = EnvValue("HOME");
    if (home.empty() || home[0] != '/') home = PasswordHome();
    state = home + "/.local/state";
  }
  return state + "/zoranel";
}

void OpenLog() {
  std::string folder = LogFolder();
  (void)MakeFolders(folder, 0700);
  std::lock_guard<std::mutex> lock(g_log_lock);
  g_log_path = folder + "/zrserver.log";
}

void LogLine(std::string_view text) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S ", &tm);
  std::string line = stamp + std::string(text) + "\n";
  if (::isatty(2)) (void)!::write(2, line.data(), line.size());
  std::lock_guard<std::mutex> lock(g_log_lock);
  if (g_log_path.empty()) return;
  struct stat st;
  // Tested before the write, so the log turns over when this line would pass 1048576 bytes: a file
  // of 1048500 bytes is renamed before a line of 100. The rename replaces an earlier .1, so one
  // old log is kept.
  if (::stat(g_log_path.c_str(), &st) == 0 &&
      st.st_size + static_cast<off_t>(line.size()) > kLogMax) {
    std::rename(g_log_path.c_str(), (g_log_path + ".1").c_str());
  }
  int fd = ::open(g_log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

int PrepareControlFolder(const std::string& folder, std::string* error) {
  int made = MakeParentFolders(folder, 0700);
  if (made == 0 && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) made = errno;
  if (made != 0) {
    *error = "cannot create " + folder + ": " + std::strerror(made);
    return -1;
  }
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    *error = "cannot read " + folder + ": " + std::strerror(errno);
    return -1;
  }
  *error = ControlFolderFault(folder, st, true);
  if (!error->empty()) return -1;
  // Comes after the ownership test, so that chmod is meant only for a real folder of this user.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    *error = "the control folder " + folder + " is open to other users";
    return -1;
  }
  return 0;
}

// Returns 0 for a usable folder, 1 when there is none, with error left untouched, and -1 with the
// reason in error.
int CheckControlFolder(const std::string& folder, std::string* error) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return 1;
    *error = "cannot read " + folder + ": " + std::strerror(errno);
    return -1;
  }
  *error = ControlFolderFault(folder, st, false);
  return error->empty() ? 0 : -1;
}

int SendControlCommand(const std::string& folder, std::string_view command, std::string* reply,
                       int timeout_ms) {
  // A socket in a folder that is not the user's own could be anyone's server.
  std::string fault;
  if (CheckControlFolder(folder, &fault) != 0) return -1;
  SocketAddress addr(folder);
  if (!addr.ok()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, addr.get(), addr.size()) != 0) {
    ::close(fd);
    return -1;
  }
  std::string line(command);
  line.push_back('\n');
  WriteAll(fd, line);
  std::string answer;
  bool ok = ReadLine(fd, &answer, timeout_ms);
  ::close(fd);
  if (!ok) return -1;
  if (reply != nullptr) *reply = answer;
  return 0;
}

ControlServer::~ControlServer() { Stop(); }

// Returns 0 when listening, 1 when another process holds the lock, and -1 with error set. After a
// failure past the lock the descriptors stay in the members until Stop closes them.
int ControlServer::Bind(std::string* error) {
  // The lock goes with the process, unlike a socket file, so it tells a running server from a
  // leftover. Stop leaves the lock file in place: removing it would let a newcomer lock a new file
  // while another still holds the old one.
  std::string lock_path = folder_ + "/" + kSocketName + ".lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    *error = "cannot open " + lock_path + ": " + std::strerror(errno);
    return -1;
  }
  (void)::fchmod(lock_fd_, 0600);  // one an older version left open to others
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (errno == EWOULDBLOCK) return 1;
    *error = "cannot lock " + lock_path + ": " + std::strerror(errno);
    return -1;
  }
  SocketAddress addr(folder_);
  if (!addr.ok()) {
    *error = "cannot open the control folder " + folder_ + ": " + std::strerror(errno);
    return -1;
  }
  // Holding the lock, any socket there is a stale one of a server that is gone.
  ::unlink(addr.path());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The mode is set between bind and listen, so no connection is accepted while the socket still
  // has its first mode.
  if (listen_fd_ < 0 || ::bind(listen_fd_, addr.get(), addr.size()) != 0 ||
      ::chmod(addr.path(), 0600) != 0 || ::listen(listen_fd_, 8) != 0) {
    *error = std::string("cannot listen on the control socket: ") + std::strerror(errno);
    return -1;
  }
  return 0;
}

// Does nothing without a bound socket or with a running thread. handler_ and wake_fd_ are set
// before the thread starts, as Serve reads both without a lock.
void ControlServer::Start(Handler handler) {
  if (listen_fd_ < 0 || thread_.joinable()) return;
  handler_ = std::move(handler);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

void ControlServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the client, so that Stop wins over waiting connections.
    if (fds[1].revents & POLLIN) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only a process of the same user may talk to the server.
    ucred cred{};
    socklen_t len = sizeof(cred);
    std::string line;
    // Clients are served one after another on this thread, so a slow handler, or a silent client
    // for up to 2000 ms, holds up the next client and Stop as well.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid() &&
        ReadLine(client, &line, 2000)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      WriteAll(client, handler_(line) + "\n");
    }
    ::close(client);
  }
}

void ControlServer::Stop() {
  // The thread must end before the descriptors close, since Serve still polls them.
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  // True only if this object opened a socket, so a Bind that found the lock taken leaves the
  // running server's socket alone.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    SocketAddress addr(folder_);
    if (addr.ok()) ::unlink(addr.path());
  }
  listen_fd_ = -1;
  // Released last: if the lock went first, a new server could bind its socket and have it unlinked
  // here.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

}  // namespace zr
