// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrpages/http_service.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// The compression of responses is chosen inside Debian's compiled libcpp-httplib, which has
// brotli: the gate removes "br" from Accept-Encoding (see KeepGzipOnly).
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "admission.h"
#include "idle_connections.h"
#include "worker_pool.h"
#include "zrplatform/ascii.h"
#include "zrplatform/fileio.h"
#include "zrplatform/system.h"
#include "zrtemplate/encodings.h"

namespace zr {
namespace {

using Clock = std::chrono::steady_clock;

// Kept-alive connections waiting for their next request, at most (each holds a descriptor).
constexpr size_t kMaxIdleConnections = 512;
// A request running longer than this (a page that sleeps, a client slow to take its answer) no
// longer holds back the ones queued behind it.
constexpr std::chrono::milliseconds kLongRequest{250};
using json = nlohmann::json;

constexpr size_t kMaxBody = 1 << 20;
// The browser's session cookie: a value derived from the token (SessionValue), never the token.
constexpr const char* kSessionCookie = "zrsession";
constexpr const char* kObjectCookie = "zrobj";
// One-time codes waiting to be exchanged, at most: a program of the user that asks for codes in a
// loop pushes out the oldest, it cannot grow the table.
constexpr size_t kMaxOpenCodes = 64;

// The session cookie's value for |token|: HMAC-SHA256 of a fixed label under the token. It lets
// the browser in while the token stays what it is, and a renewed token ends every session; the
// token cannot be read back from it.
std::string SessionValue(const std::string& token) {
  static const char kLabel[] = "zoranel browser session";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (token.empty() || HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
                            reinterpret_cast<const unsigned char*>(kLabel), sizeof(kLabel) - 1, mac,
                            &length) == nullptr) {
    return {};
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

std::string CookieValue(const httplib::Request& req, std::string_view name) {
  std::string header = req.get_header_value("Cookie");
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view item(header.data() + pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) {
      return std::string(item.substr(eq + 1));
    }
    pos = end + 1;
  }
  return {};
}

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& message) {
  SendJson(res, status, json{{"error", message}});
}

const char* ContentTypeOf(const std::string& path) {
  static const std::map<std::string, const char*> kTypes = {
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".mjs", "text/javascript"},
      {".ttf", "font/ttf"},
      {".properties", "text/plain; charset=utf-8"}};
  size_t dot = path.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = path.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = kTypes.find(ext);
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

// Who made an object: an API client (POST /api/objects) or a browser (/ui, kept by a cookie).
// Each kind has its own cap, so that one cannot push out the other's objects.
enum class ObjectKind { kApi, kUi };

struct ObjectEntry {
  std::shared_ptr<CZRServerDoc> doc;
  std::mutex call;  // serialises the calls of one object
  ObjectKind kind = ObjectKind::kApi;
  Clock::time_point lastUsed = Clock::now();
  // A browser object stays this long unused until the browser has come back with its cookie.
  bool provisional = false;
};

struct PageEntry {
  std::shared_ptr<CPage> page;
  Clock::time_point lastUsed = Clock::now();
};

// Lower-case ASCII copy.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The codings of an Accept-Encoding value without brotli. The library picks brotli when the value
// holds "br" anywhere and gzip when it holds "gzip", so every item that holds "br" goes.
std::string WithoutBrotli(const std::string& accept) {
  std::string out;
  size_t pos = 0;
  while (pos <= accept.size()) {
    size_t end = accept.find(',', pos);
    if (end == std::string::npos) end = accept.size();
    std::string item = accept.substr(pos, end - pos);
    size_t first = item.find_first_not_of(' ');
    item = first == std::string::npos ? std::string() : item.substr(first);
    if (!item.empty() && Lower(item).find("br") == std::string::npos) {
      if (!out.empty()) out += ", ";
      out += item;
    }
    pos = end + 1;
  }
  return out;
}

// The library's worker threads: a WorkerPool that starts threads as connections wait, up to a
// limit, and lets idle ones end. Connections are never refused here (the library has handed
// over the socket): past the limit they wait in the queue. Kept-alive connections wait for their
// next request in |idle|, which hands them back as tasks that run |serve|.
class PoolTaskQueue : public httplib::TaskQueue {
 public:
  PoolTaskQueue(size_t threads, IdleConnections* idle, std::function<void(int, size_t)> serve)
      : pool_(threads, SIZE_MAX), idle_(idle) {
    // Without the watcher (it could not start) connections wait on their worker instead.
    (void)idle_->Start([this, serve = std::move(serve)](int sock, size_t remaining) {
      enqueue([serve, sock, remaining] { serve(sock, remaining); });
    });
  }
  void enqueue(std::function<void()> fn) override {
    if (!pool_.Submit(fn)) fn();  // only after shutdown
  }
  void shutdown() override {
    idle_->Stop();
    pool_.Shutdown();
  }

 private:
  WorkerPool pool_;
  IdleConnections* idle_;
};

// The socket stream of one connection with a deadline: a read that would wait past it fails, as
// a read that waits past the read timeout does. The library reads a header line by line with a
// timeout per read only, so without it a client that sends a line a second would hold a worker
// as long as it likes.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int sock, std::chrono::microseconds read_timeout,
                 std::chrono::microseconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Whether data read from the socket waits in the buffer.
  bool buffered() const { return begin_ < end_; }

  // Waits up to |limit| for a request to start (data or the end of the connection).
  bool WaitForRequest(std::chrono::milliseconds limit) {
    return begin_ < end_ || Poll(POLLIN, limit) > 0;
  }

  bool is_readable() const override { return begin_ < end_ || Poll(POLLIN, ReadWait()) > 0; }

  bool is_writable() const override {
    if (Poll(POLLOUT, std::chrono::duration_cast<std::chrono::milliseconds>(write_timeout_)) <= 0) {
      return false;
    }
    // A peer that has gone shows as readable with nothing to read.
    char byte;
    return !(Poll(POLLIN, std::chrono::milliseconds(0)) > 0 &&
             ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0);
  }

  // Whether a read has failed because the client sent nothing in time (the deadline or the read
  // timeout). Reads come only while a request is under way, so such a client is given up. (The
  // library answers a header cut short with 400 and would go on to read the rest of it as the
  // next request.)
  bool late() const { return late_; }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      // What is written goes out before the stream waits for the client (a "100 Continue").
      if (!Flush()) return -1;
      // Data that is already there is read at once; only an empty socket is waited on.
      ssize_t n = Recv(MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!is_readable()) {
          late_ = true;
          return -1;
        }
        n = Recv(0);
      }
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  // Output is gathered and sent when the answer is complete (Flush), so that an answer's header
  // and body leave in one send and one packet instead of one each.
  ssize_t write(const char* ptr, size_t size) override {
    if (out_.size() + size > kGatherMax && !Flush()) return -1;
    if (size > kGatherMax) return SendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  // Sends what write() gathered; false when the client cannot take it in the write timeout.
  bool Flush() {
    bool ok = SendAll(out_.data(), out_.size());
    out_.clear();
    return ok;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // The wait of one read: the read timeout, cut at the deadline.
  std::chrono::milliseconds ReadWait() const {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(read_timeout_);
    if (deadline_ != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
    }
    return wait;
  }

  ssize_t Recv(int flags) {
    ssize_t n;
    do {
      n = ::recv(sock_, buffer_, sizeof(buffer_), flags);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // Sends all of |data|, waiting for room up to the write timeout each time the socket is full.
  bool SendAll(const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::send(sock_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        data += n;
        size -= static_cast<size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!is_writable()) return false;
      } else if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  int Poll(short events, std::chrono::milliseconds wait) const {
    pollfd p{sock_, events, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(wait.count(), INT32_MAX)));
    } while (n < 0 && errno == EINTR);
    return n;
  }

  template <typename F>
  void Address(F name_of, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (name_of(sock_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof(host), service,
                      sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host;
    port = std::atoi(service);
  }

  int sock_;
  std::chrono::microseconds read_timeout_, write_timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool late_ = false;
  char buffer_[4096];
  size_t begin_ = 0, end_ = 0;
  static constexpr size_t kGatherMax = 64 * 1024;
  std::string out_;  // written, not yet sent
};

// The stream of the connection the current worker thread serves.
thread_local DeadlineStream* t_stream = nullptr;

// The connection loop below replaces the library's own: it overrides the private virtual
// process_and_close_socket and calls the protected process_request, neither of which the library
// documents. Everything else here uses its public interface. Another version may change what
// those two do without a compile error, so it is built only with the version it was read against;
// a new one is to be checked against DeadlineServer::Serve first (and the tests of the slow and
// idle clients run).
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "DeadlineServer replaces cpp-httplib 0.11.4's connection loop: check it first");

// How the connections of DeadlineServer are served.
struct ConnectionLimits {
  std::chrono::milliseconds header_deadline;
  std::chrono::microseconds read_timeout{std::chrono::seconds(5)};
  std::chrono::microseconds write_timeout{std::chrono::seconds(5)};
  // How long a kept-alive connection may wait for its next request, and how many requests it may
  // carry. An idle kept-alive connection costs no worker, so a connection may serve many.
  std::chrono::seconds keep_alive{5};
  size_t keep_alive_requests = 100;
};

// The library's server with a deadline per request: a client must send a request's header
// within the header deadline from its first byte; the service moves the deadline on as the
// request proceeds (ArmDeadline). Up to keep_alive_requests requests are served on a
// connection, each waited for up to keep_alive (see Serve).
class DeadlineServer : public httplib::Server {
 public:
  explicit DeadlineServer(const ConnectionLimits& limits) : limits_(limits) {
    set_read_timeout(limits.read_timeout);
    set_write_timeout(limits.write_timeout);
    set_keep_alive_timeout(limits.keep_alive.count());
    set_keep_alive_max_count(limits.keep_alive_requests);
    // The address may be reused after a restart (a closed connection in TIME_WAIT), but a port
    // that another program listens on is refused. The library's default also sets SO_REUSEPORT,
    // with which a second server binds the same port silently and the kernel splits the
    // connections between them. The library calls this with the socket it binds last, which is
    // the listening socket once the bind has succeeded.
    set_socket_options([this](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      listener_ = sock;
    });
  }

  // The worker pool of the library's accept loop, with the idle connections handed back to it.
  httplib::TaskQueue* NewTaskQueue(size_t workers) {
    return new PoolTaskQueue(workers, &idle_,
                             [this](int sock, size_t remaining) { Serve(sock, remaining, true); });
  }

  // Binds |host|:|port| (0: any free port); the bound port, or -1.
  int Bind(const std::string& host, int port) {
    bool bound = port == 0 ? (port = bind_to_any_port(host)) > 0 : bind_to_port(host, port);
    if (!bound) {
      // The library has closed the socket of the failed bind: its number is no longer ours.
      listener_ = INVALID_SOCKET;
      return -1;
    }
    // Lets the kernel hold as many connections waiting to be accepted as it allows. The library
    // listens with a backlog of 5: when many clients connect at once, the rest of their SYNs are
    // dropped and each of them waits a second or more for the retransmission.
    ::listen(listener_, SOMAXCONN);
    return port;
  }

  // Runs the library's accept loop until StopListening; at once when it came first.
  void ServeConnections() {
    {
      std::lock_guard<std::mutex> lock(stop_lock_);
      if (stopped_ || listener_ < 0) return;
      serving_ = true;
    }
    listen_after_bind();
    // The library has closed the listening socket on its way out.
    std::lock_guard<std::mutex> lock(stop_lock_);
    stopped_ = true;
    listener_ = INVALID_SOCKET;
  }

  // Ends the accept loop, or keeps it from starting. (The library's stop() does nothing until
  // its loop has started.) A listening socket that is shut down fails the library's accept, and
  // the library then closes it; one that never served is closed here.
  void StopListening() {
    std::lock_guard<std::mutex> lock(stop_lock_);
    if (stopped_ || listener_ < 0) return;
    stopped_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (!serving_) ::close(listener_);
  }

 protected:
  bool process_and_close_socket(socket_t sock) override {
    return Serve(sock, limits_.keep_alive_requests, false);
  }

 private:
  // Serves up to |remaining| requests on |sock|. Between two requests the connection is parked
  // in idle_ (no worker waits for a client that is thinking), and comes back here through the
  // pool when its next request starts; only when parking is refused does the worker wait.
  // |header_ready|: the first request's whole header is known to be on the socket.
  bool Serve(socket_t sock, size_t remaining, bool header_ready) {
    DeadlineStream stream(sock, limits_.read_timeout, limits_.write_timeout);
    t_stream = &stream;
    bool ok = false;
    bool parked = false;
    for (; remaining > 0 && !stopped_; --remaining) {
      auto idle_end = Clock::now() + limits_.keep_alive;
      // A request read ahead into the stream's buffer is served at once; one still on the
      // socket only when its whole header is there: until then the connection waits parked.
      bool whole = std::exchange(header_ready, false) || stream.buffered() ||
                   PeekHeader(sock) == HeaderState::kReady;
      if (!whole && idle_.Park(sock, remaining, idle_end)) {
        parked = true;
        break;
      }
      bool ready = whole || stream.WaitForRequest(std::chrono::milliseconds(0));
      // The wait for the next request looks now and then whether the server stops, so that a
      // stopping server does not wait for idle kept-alive connections.
      while (!ready && !stopped_ && Clock::now() < idle_end) {
        ready = stream.WaitForRequest(std::chrono::milliseconds(100));
      }
      if (!ready) break;
      // The request runs in its turn once its header is here; a worker that has to wait for a
      // slow header (no room to park it) does not hold a turn meanwhile.
      Admission::Turn turn;
      if (whole) turn = admission_.Enter();
      stream.set_deadline(Clock::now() + limits_.header_deadline);
      bool connection_closed = false;
      ok = process_request(stream, remaining == 1, connection_closed, nullptr);
      if (!stream.Flush()) ok = false;
      // A client that sent too slowly has had its answer (400); it gets no further request.
      if (!ok || connection_closed || stream.late()) break;
    }
    t_stream = nullptr;
    if (!parked) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
    return ok;
  }

  const ConnectionLimits limits_;
  IdleConnections idle_{kMaxIdleConnections, limits_.header_deadline};
  socket_t listener_ = INVALID_SOCKET;
  std::mutex stop_lock_;
  bool serving_ = false;
  std::atomic<bool> stopped_{false};
  Admission admission_{std::max(2u, std::thread::hardware_concurrency()), kLongRequest};
};

// The answer to a page that ran out of the process's resources (descriptors, readers, memory):
// a moment later it is served, so the page says so and asks again by itself.
constexpr const char* kOverloadedPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"refresh\" content=\"2\"><title>Zoranel Desktop</title></head><body>\n"
    "<p>The search server is busy. This page is asked for again in a moment.</p>\n"
    "</body></html>\n";
constexpr const char* kRetryAfterSeconds = "2";

constexpr const char* kNeedsTokenPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>Zoranel Desktop</title></head><body>\n<h1>Zoranel Desktop</h1>\n"
    "<p>This address belongs to the Zoranel Desktop search server, which opens only from this "
    "computer's user account.</p>\n"
    "<p>Open the user interface with the <b>Zoranel Desktop</b> entry of the desktop's menu, or "
    "run <code>zrserver --open</code> in a terminal.</p>\n</body></html>\n";

// The page rules: no page may be framed, and content comes from this service only. Templates
// have no inline scripts or styles; the PDF viewer sets styles in its markup and shows its
// thumbnails as data: images.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
constexpr const char* kViewerPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; worker-src 'self' blob:; "
    "connect-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// The bytes /document reads from its file at a time.
constexpr size_t kDocumentChunk = 64 * 1024;

// One file that /document is sending: its descriptor and its place among the files being sent,
// both given back when the answer is done with it.
struct DocumentStream {
  int fd = -1;  // -1: no place was free
  size_t size = 0;
  std::atomic<size_t>* open = nullptr;

  ~DocumentStream() {
    if (fd >= 0) ::close(fd);
    if (open != nullptr) open->fetch_sub(1);
  }

  // Takes a place among at most |limit| streams and opens |path|: a stream with fd -1 when no
  // place is free, nullptr when the file is not a regular file that starts as a PDF does. A FIFO
  // or a device is never waited on.
  static std::shared_ptr<DocumentStream> Open(const std::string& path, std::atomic<size_t>* open,
                                              size_t limit) {
    auto stream = std::make_shared<DocumentStream>();
    if (open->fetch_add(1) >= limit) {
      open->fetch_sub(1);
      return stream;
    }
    stream->open = open;
    stream->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    char head[5];
    if (stream->fd < 0 || ::fstat(stream->fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::pread(stream->fd, head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head)) ||
        std::memcmp(head, "%PDF-", sizeof(head)) != 0) {
      return nullptr;
    }
    stream->size = static_cast<size_t>(st.st_size);
    return stream;
  }
};

}  // namespace

struct HttpService::Impl {
  DocEnvironment env;
  HttpServiceOptions options;
  DeadlineServer server;
  int boundPort = 0;

  std::mutex tableLock;  // guards objects, pages and the lastUsed stamps
  std::map<std::string, std::shared_ptr<ObjectEntry>> objects;
  std::map<std::string, PageEntry> pages;
  std::atomic<size_t> documentStreams{0};  // files /document is sending

  std::mutex reaperLock;
  std::condition_variable reaperWake;
  bool stopping = false;
  std::thread reaper;

  // The token, the session cookie's value derived from it and the one-time codes that open the
  // user interface (code -> the time it expires). A renewed token replaces all three.
  std::mutex secretLock;
  std::string token;
  std::string sessionValue;
  std::map<std::string, Clock::time_point> openCodes;

  Impl(const DocEnvironment& e, const HttpServiceOptions& o)
      : env(e),
        options(o),
        server(ConnectionLimits{o.headerDeadline}),
        token(o.token),
        sessionValue(SessionValue(o.token)) {}

  Clock::time_point Now() const { return options.clock ? options.clock() : Clock::now(); }

  // ---- The token, the session and the one-time codes ----

  std::string IssueOpenCode() {
    std::string code = SecureRandomHex(16);
    if (code.empty()) return {};
    std::lock_guard<std::mutex> lock(secretLock);
    auto now = Now();
    std::erase_if(openCodes, [now](const auto& entry) { return entry.second <= now; });
    if (openCodes.size() >= kMaxOpenCodes) {
      openCodes.erase(
          std::min_element(openCodes.begin(), openCodes.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    openCodes[code] = now + options.openCodeLifetime;
    return code;
  }

  // Whether |code| is a one-time code still valid; it is used up either way.
  bool TakeOpenCode(const std::string& code) {
    std::lock_guard<std::mutex> lock(secretLock);
    auto it = openCodes.find(code);
    if (code.empty() || it == openCodes.end()) return false;
    bool valid = Now() < it->second;
    openCodes.erase(it);
    return valid;
  }

  void SetToken(const std::string& renewed) {
    std::lock_guard<std::mutex> lock(secretLock);
    token = renewed;
    sessionValue = SessionValue(renewed);
    openCodes.clear();
  }

  static std::string BearerToken(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    const std::string bearer = "Bearer ";
    if (auth.compare(0, bearer.size(), bearer) == 0) return auth.substr(bearer.size());
    return {};
  }

  // How a request proves itself: the bearer header holds the token, else the session cookie
  // holds the value derived from it. kNone when it carries neither.
  enum class Credential { kNone, kValid, kWrong };
  Credential RequestCredential(const httplib::Request& req) {
    std::string bearer = BearerToken(req);
    std::string cookie = bearer.empty() ? CookieValue(req, kSessionCookie) : std::string();
    if (bearer.empty() && cookie.empty()) return Credential::kNone;
    std::lock_guard<std::mutex> lock(secretLock);
    bool valid = bearer.empty() ? SameSecret(cookie, sessionValue) : SameSecret(bearer, token);
    return valid ? Credential::kValid : Credential::kWrong;
  }

  // "/?code=C" (a one-time code) or "/?token=T" (the address printed in the user's terminal)
  // opens the user interface: it sets the session cookie and leads to the start page, or with
  // "&next=PAGE" (a template name) to /ui/PAGE with the request's other parameters.
  void OpenInterface(const httplib::Request& req, httplib::Response& res) {
    bool valid = false;
    if (req.has_param("code")) {
      valid = TakeOpenCode(req.get_param_value("code"));
    } else {
      std::lock_guard<std::mutex> lock(secretLock);
      valid = SameSecret(req.get_param_value("token"), token);
    }
    if (!valid) return SendError(res, 403, "Forbidden");
    std::string next = req.get_param_value("next");
    std::string target = "/";
    if (!next.empty() && next.find("..") == std::string::npos &&
        next.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_.-") == std::string::npos) {
      target = "/ui/" + next;
      char separator = '?';
      for (const auto& [name, value] : req.params) {
        if (name == "token" || name == "code" || name == "next") continue;
        target += separator + tmpl::UrlForm(name) + "=" + tmpl::UrlForm(value);
        separator = '&';
      }
    }
    std::string session;
    {
      std::lock_guard<std::mutex> lock(secretLock);
      session = sessionValue;
    }
    // The cookie lasts, so that a browser that comes back later is let in without the desktop
    // opening it anew; a renewed token ends it.
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=" + session +
                       "; Path=/; Max-Age=" + std::to_string(options.tokenCookieLifetime.count()) +
                       "; HttpOnly; SameSite=Strict");
    res.set_redirect(target, 303);
  }

  // GET /feed/agent?name=N&key=K, an agent's feed address for feed readers: whether K is the
  // key of agent N. The key opens that agent's feed and nothing else.
  bool FeedKeyValid(const httplib::Request& req) const {
    return (req.method == "GET" || req.method == "HEAD") && options.agentFeedKeyValid &&
           options.agentFeedKeyValid(req.get_param_value("name"), req.get_param_value("key"));
  }

  // ---- Connections and their deadlines ----

  // Sets the deadline of the connection the calling worker serves: by then the client must have
  // sent what the worker waits for. Clock::time_point::max() while the service itself works.
  static void ArmDeadline(Clock::time_point deadline) {
    if (t_stream != nullptr) t_stream->set_deadline(deadline);
  }

  static void ClearDeadline() { ArmDeadline(Clock::time_point::max()); }

  // ---- Who may call ----

  bool HostAllowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    std::string port = std::to_string(boundPort);
    return host == "127.0.0.1:" + port || host == "localhost:" + port || host == "[::1]:" + port;
  }

  bool OwnOrigin(const std::string& origin) const {
    std::string port = std::to_string(boundPort);
    return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port ||
           origin == "http://[::1]:" + port;
  }

  bool OriginAllowed(const httplib::Request& req) const {
    if (req.method == "GET" || req.method == "HEAD") return true;
    if (!req.has_header("Origin")) return true;
    return OwnOrigin(req.get_header_value("Origin"));
  }

  // A page request with parameters does what the parameters say (a search, a collection
  // command): only the service's own pages, or the user typing the address, may send one.
  // Browsers name where a request comes from (Sec-Fetch-Site, Origin); clients that name
  // nothing are API clients with the token.
  bool PageRequestAllowed(const httplib::Request& req) const {
    if (req.has_header("Sec-Fetch-Site")) {
      std::string site = Lower(req.get_header_value("Sec-Fetch-Site"));
      if (site != "same-origin" && site != "none") return false;
    }
    return !req.has_header("Origin") || OwnOrigin(req.get_header_value("Origin"));
  }

  // Where a request comes from, for the commands that change state (MayChangeState). A call
  // that proves the token in the Authorization header comes from a script host, which a browser
  // page cannot be: a browser never sends that header on its own, and a page of another site
  // may not send it here. Every /ui request is a browser's.
  RequestSource SourceOf(const httplib::Request& req, bool page) const {
    RequestSource source;
    source.browser = page || req.get_header_value("Authorization").compare(0, 7, "Bearer ") != 0;
    source.post = req.method == "POST";
    source.own_origin = req.has_header("Origin")
                            ? OwnOrigin(req.get_header_value("Origin"))
                            : Lower(req.get_header_value("Sec-Fetch-Site")) == "same-origin";
    return source;
  }

  // Request rewrites before the library acts on the headers (the request is the library's own,
  // non-const object; the handler is given a const view of it).
  static void NormaliseRequest(httplib::Request& req) {
    // gzip instead of brotli, which the library runs at its slowest setting (13-35 ms a page).
    std::vector<std::string> accepts;
    for (auto range = req.headers.equal_range("Accept-Encoding"); range.first != range.second;) {
      accepts.push_back(WithoutBrotli(range.first->second));
      range.first = req.headers.erase(range.first);
    }
    for (auto& a : accepts) {
      if (!a.empty()) req.headers.emplace("Accept-Encoding", std::move(a));
    }
    // A request without Content-Length and not chunked has an empty body; the library would wait
    // for the connection to close instead.
    bool takes_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                      req.method == "DELETE";
    if (takes_body && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      req.headers.emplace("Content-Length", "0");
    }
  }

  httplib::Server::HandlerResponse Gate(const httplib::Request& creq, httplib::Response& res) {
    // The header is complete; the body, if any, must follow within its own deadline.
    ArmDeadline(Clock::now() + options.bodyDeadline);
    NormaliseRequest(const_cast<httplib::Request&>(creq));
    const httplib::Request& req = creq;
    if (!HostAllowed(req)) {
      SendError(res, 403, "Forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == "/" && (req.has_param("code") || req.has_param("token"))) {
      OpenInterface(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == "/feed/agent" && req.has_param("key")) {
      if (FeedKeyValid(req)) return httplib::Server::HandlerResponse::Unhandled;
      SendError(res, 403, "Forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    Credential credential = RequestCredential(req);
    if (credential == Credential::kNone) {
      // A browser without the cookie (a bookmark, a restarted browser) is told how to get in.
      if (req.get_header_value("Accept").find("text/html") != std::string::npos) {
        res.status = 401;
        res.set_content(kNeedsTokenPage, "text/html; charset=utf-8");
      } else {
        SendError(res, 401, "Unauthorized");
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    if (credential != Credential::kValid || !OriginAllowed(req)) {
      SendError(res, 403, "Forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // Headers of every answer.
  void SecurityHeaders(const httplib::Request& req, httplib::Response& res) const {
    bool viewer = req.path.compare(0, 14, "/static/pdfjs/") == 0;
    res.set_header("Content-Security-Policy", viewer ? kViewerPolicy : kPagePolicy);
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("X-Content-Type-Options", "nosniff");
    // The address that opens the interface carries a code or the token: it never goes elsewhere.
    res.set_header("Referrer-Policy", "same-origin");
  }

  // ---- Objects and pages ----

  size_t CapOf(ObjectKind kind) const {
    return kind == ObjectKind::kUi ? options.maxUiObjects : options.maxApiObjects;
  }

  // Releases the least recently used object of |kind| (any kind when null) into *released.
  // Takes tableLock held.
  void EvictOldest(const ObjectKind* kind, std::vector<std::shared_ptr<ObjectEntry>>* released) {
    auto oldest = objects.end();
    for (auto it = objects.begin(); it != objects.end(); ++it) {
      if (kind != nullptr && it->second->kind != *kind) continue;
      if (oldest == objects.end() || it->second->lastUsed < oldest->second->lastUsed) oldest = it;
    }
    if (oldest == objects.end()) return;
    released->push_back(std::move(oldest->second));
    objects.erase(oldest);
  }

  std::shared_ptr<ObjectEntry> CreateObject(ObjectKind kind, std::string* id) {
    std::shared_ptr<CZRServerDoc> doc;
    if (CZRServerDoc::Create(env, &doc) != 0) return nullptr;
    auto entry = std::make_shared<ObjectEntry>();
    entry->doc = std::move(doc);
    entry->kind = kind;
    entry->provisional = kind == ObjectKind::kUi;
    std::vector<std::shared_ptr<ObjectEntry>> released;  // destroyed outside tableLock
    std::lock_guard<std::mutex> lock(tableLock);
    // Full: the least recently used object of the same kind goes, then any.
    size_t same = 0;
    for (const auto& [key, e] : objects) same += e->kind == kind;
    if (same >= CapOf(kind)) EvictOldest(&kind, &released);
    if (objects.size() >= options.maxObjects) EvictOldest(nullptr, &released);
    *id = SecureRandomHex(16);
    objects[*id] = entry;
    return entry;
  }

  std::shared_ptr<ObjectEntry> FindObject(const std::string& id) {
    std::lock_guard<std::mutex> lock(tableLock);
    auto it = objects.find(id);
    if (it == objects.end()) return nullptr;
    it->second->lastUsed = Clock::now();
    it->second->provisional = false;
    return it->second;
  }

  std::shared_ptr<CPage> FindPage(const std::string& id) {
    std::lock_guard<std::mutex> lock(tableLock);
    auto it = pages.find(id);
    if (it == pages.end()) return nullptr;
    it->second.lastUsed = Clock::now();
    return it->second.page;
  }

  std::string AddPage(std::shared_ptr<CPage> page) {
    std::lock_guard<std::mutex> lock(tableLock);
    if (pages.size() >= options.maxPages) {
      auto oldest = std::min_element(pages.begin(), pages.end(), [](const auto& a, const auto& b) {
        return a.second.lastUsed < b.second.lastUsed;
      });
      pages.erase(oldest);
    }
    std::string pid = SecureRandomHex(16);
    pages[pid] = PageEntry{std::move(page), Clock::now()};
    return pid;
  }

  // Releases idle objects and pages until the service stops.
  void ReapIdle() {
    std::unique_lock<std::mutex> lock(reaperLock);
    auto period = std::max<std::chrono::seconds>(
        std::chrono::seconds(1),
        std::min<std::chrono::seconds>(
            options.provisionalIdleLimit / 4,
            std::min<std::chrono::seconds>(options.idleLimit / 4, std::chrono::seconds(60))));
    auto next_reap = Clock::now() + period;
    while (!stopping) {
      reaperWake.wait_until(lock, next_reap);
      if (Clock::now() < next_reap) continue;
      next_reap = Clock::now() + period;
      std::vector<std::shared_ptr<ObjectEntry>> released;  // destroyed outside tableLock
      {
        std::lock_guard<std::mutex> tl(tableLock);
        auto now = Clock::now();
        for (auto it = objects.begin(); it != objects.end();) {
          auto limit = it->second->provisional ? options.provisionalIdleLimit : options.idleLimit;
          if (it->second->lastUsed < now - limit) {
            released.push_back(std::move(it->second));
            it = objects.erase(it);
          } else {
            ++it;
          }
        }
        for (auto it = pages.begin(); it != pages.end();) {
          it = it->second.lastUsed < now - options.idleLimit ? pages.erase(it) : std::next(it);
        }
      }
    }
  }

  // Parses the JSON body of an API call; an empty body is an empty object.
  static bool ParseBody(const httplib::Request& req, httplib::Response& res, json* body) {
    if (req.body.empty()) {
      *body = json::object();
      return true;
    }
    *body = json::parse(req.body, nullptr, false);
    if (body->is_discarded() || !body->is_object()) {
      SendError(res, 400, "Bad request body");
      return false;
    }
    return true;
  }

  static std::string Field(const json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return {};
    return it->get<std::string>();
  }

  static void SendTooLarge(httplib::Response& res) {
    SendError(res, 413,
              "Parameters too large: a value may hold " + std::to_string(kMaxParamValue) +
                  " bytes, the parameters of an object " + std::to_string(kMaxParamBytes));
  }

  void ObjectCall(const httplib::Request& req, httplib::Response& res) {
    auto entry = FindObject(req.matches[1]);
    if (!entry) return SendError(res, 404, "No such object");
    json body;
    if (!ParseBody(req, res, &body)) return;
    const std::string method = req.matches[2];
    std::lock_guard<std::mutex> call(entry->call);
    CZRServerDoc& doc = *entry->doc;
    doc.SetRequestSource(SourceOf(req, false));
    if (method == "SetParam") {
      if (doc.SetParam(Field(body, "name"), Field(body, "value")) != 0) return SendTooLarge(res);
      SendJson(res, 200, json::object());
    } else if (method == "ClearParams") {
      doc.ClearParams();
      SendJson(res, 200, json::object());
    } else if (method == "SetParamsURL") {
      if (doc.SetParamsURL(Field(body, "query")) != 0) return SendTooLarge(res);
      SendJson(res, 200, json::object());
    } else if (method == "GetPage") {
      std::string page;
      if (doc.GetPage(Field(body, "template"), &page) != 0) {
        return SendError(res, 500, kMemoryAllocationErrorText);
      }
      if (doc.LastPageOverloaded()) {
        res.set_header("Retry-After", kRetryAfterSeconds);
        return SendError(res, 503, "Busy: the server is short of open files for now");
      }
      res.set_content(page, "text/html; charset=utf-8");
    } else if (method == "SaveParams") {
      if (!doc.SaveParams(Field(body, "name"), Field(body, "query"))) {
        return SendError(res, 403, "Query name leaves the query folder");
      }
      SendJson(res, 200, json{{"result", true}});
    } else if (method == "LoadParams") {
      if (doc.QueryFilePath(Field(body, "name")).empty()) {
        return SendError(res, 403, "Query name leaves the query folder");
      }
      SendJson(res, 200, json{{"result", doc.LoadParams(Field(body, "name"))}});
    } else if (method == "PreparePage") {
      std::shared_ptr<CPage> page;
      int rc = doc.PreparePage(&page);
      if (rc == kDocBusy) {
        res.set_header("Retry-After", "1");
        return SendError(res, 503, "Busy: too many pages are being prepared");
      }
      if (rc != 0) return SendError(res, 500, kMemoryAllocationErrorText);
      SendJson(res, 200, json{{"page", AddPage(std::move(page))}});
    } else {
      SendError(res, 404, "No such member");
    }
  }

  // A page for the browser's own object. |form| is the body of a POST (a form may post to an
  // address that carries parameters of its own).
  void UiPage(const httplib::Request& req, httplib::Response& res, const std::string& form) {
    std::string query;
    size_t q = req.target.find('?');
    if (q != std::string::npos) query = req.target.substr(q + 1);
    if ((!query.empty() || !form.empty()) && !PageRequestAllowed(req)) {
      return SendError(res, 403, "Forbidden: a page request from another site");
    }
    std::string id = CookieValue(req, kObjectCookie);
    auto entry = id.empty() ? nullptr : FindObject(id);
    if (!entry) {
      entry = CreateObject(ObjectKind::kUi, &id);
      if (!entry) return SendError(res, 500, kMemoryAllocationErrorText);
      res.set_header("Set-Cookie",
                     std::string(kObjectCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
    }
    std::lock_guard<std::mutex> call(entry->call);
    entry->doc->ClearParams();
    if (entry->doc->SetParamsURL(query) != 0 || entry->doc->SetParamsURL(form) != 0) {
      entry->doc->ClearParams();
      return SendTooLarge(res);
    }
    entry->doc->SetRequestMethod(req.method);
    entry->doc->SetRequestSource(SourceOf(req, true));
    std::string page;
    bool found = true;
    if (entry->doc->GetPage(std::string(req.matches[1]), &page, &found) != 0) {
      return SendError(res, 500, kMemoryAllocationErrorText);
    }
    if (entry->doc->LastPageOverloaded()) {
      // Not "not found": the page is there, the process is short of descriptors for now.
      res.status = 503;
      res.set_header("Retry-After", kRetryAfterSeconds);
      return res.set_content(kOverloadedPage, "text/html; charset=utf-8");
    }
    // The page that stands in for a missing template is still an answer of "not found": a
    // browser neither keeps it in its history of good addresses nor takes it for the page.
    if (!found) res.status = 404;
    res.set_content(page, "text/html; charset=utf-8");
  }

  // A form post to /ui: the body is read here, under the service's body limit (the library cuts
  // form bodies at 8 KiB itself).
  void UiPost(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader) {
    if (req.is_multipart_form_data()) return SendError(res, 415, "Unsupported form encoding");
    std::string form;
    bool too_large = false;
    bool read = reader([&](const char* data, size_t length) {
      if (form.size() + length > kMaxBody) {
        too_large = true;
        return false;
      }
      form.append(data, length);
      return true;
    });
    ClearDeadline();
    if (too_large || res.status == 413) return SendError(res, 413, "Request body too large");
    if (!read) return SendError(res, 400, "Bad request body");
    UiPage(req, res, form);
  }

  // Serves the regular file |rel| below |base|, never anything outside it (links resolved) and
  // never a template.
  static void ServeUnder(const std::string& base, const std::string& rel, httplib::Response& res) {
    if (EndsWithAsciiNoCase(rel, ".hts")) return SendError(res, 404, "Not found");
    char* real_base = ::realpath(base.c_str(), nullptr);
    char* real_file = ::realpath((base + "/" + rel).c_str(), nullptr);
    std::string file = real_file ? real_file : "";
    std::string root = real_base ? std::string(real_base) + "/" : "";
    std::free(real_base);
    std::free(real_file);
    struct stat st;
    if (root.empty() || file.compare(0, root.size(), root) != 0 || ::stat(file.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || EndsWithAsciiNoCase(file, ".hts")) {
      return SendError(res, 404, "Not found");
    }
    std::string content;
    if (ReadWholeFile(file, &content) != 0) return SendError(res, 404, "Not found");
    res.set_content(content, ContentTypeOf(file));
  }

  // A file of the PDF viewer. The distribution links some of its folders elsewhere, so the path
  // is checked as written (no ".." part, below the viewer's folder), and links are followed.
  // What the distribution leaves out (the toolbar's images) comes from the template folder's
  // pdfjs/, at the same relative path.
  void PdfViewerFile(const std::string& rel, httplib::Response& res) {
    if (rel.find("..") != std::string::npos) return SendError(res, 404, "Not found");
    std::string root = ResolvePath(options.pdfViewerRoot);
    std::string file = ResolvePath(rel, root);
    struct stat st;
    if (file.compare(0, root.size() + 1, root + "/") != 0 || ::stat(file.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      if (env.templateRoot.empty()) return SendError(res, 404, "Not found");
      return ServeUnder(env.templateRoot + "/pdfjs", rel, res);
    }
    std::string content;
    if (ReadWholeFile(file, &content) != 0) return SendError(res, 404, "Not found");
    res.set_content(content, ContentTypeOf(file));
  }

  // A file of the pages from shared/, where what every language uses alike (the style sheet,
  // the scripts) is kept once, or else from the language's folder. shared/ comes first so that
  // a copy an older installation left in a language folder cannot hide a newer shared file.
  void StaticFile(const httplib::Request& req, httplib::Response& res) {
    std::string base = env.templateRoot;
    if (!base.empty() && base.back() != '/') base += "/";
    std::string rel = req.matches[2];
    std::string folder = base + "shared";
    struct stat st;
    if (::stat((folder + "/" + rel).c_str(), &st) != 0) folder = base + std::string(req.matches[1]);
    ServeUnder(folder, rel, res);
  }

  // The PDF of a hit for the viewer: only a document that an open collection holds, and only
  // when it is a PDF. The file is read as the answer goes out, the asked ranges only, from one
  // descriptor per request: the memory of a request stays the same whatever the file's size.
  // At most maxDocumentStreams files go out at once; beyond that the client is asked to come
  // back (503), so that many readers cannot hold every worker and descriptor.
  void Document(const httplib::Request& req, httplib::Response& res) {
    std::string key = req.get_param_value("key");
    if (key.empty() || key[0] != '/' || !options.documentAllowed || !options.documentAllowed(key)) {
      return SendError(res, 404, "Not found");
    }
    auto stream = DocumentStream::Open(key, &documentStreams, options.maxDocumentStreams);
    if (!stream) return SendError(res, 404, "Not found");
    if (stream->fd < 0) {
      res.set_header("Retry-After", "1");
      return SendError(res, 503, "Busy: too many documents are being sent");
    }
    ClipRanges(const_cast<httplib::Request&>(req), stream->size);
    auto read = [stream](size_t offset, size_t length, httplib::DataSink& sink) {
      char buffer[kDocumentChunk];
      ssize_t n;
      do {
        n = ::pread(stream->fd, buffer, std::min(length, sizeof(buffer)),
                    static_cast<off_t>(offset));
      } while (n < 0 && errno == EINTR);
      // A file cut short while it is sent ends the answer (its length is promised).
      return n > 0 && sink.write(buffer, static_cast<size_t>(n));
    };
    res.set_content_provider(stream->size, "application/pdf", std::move(read));
  }

  // The ranges the library is to send. It names the last byte of a range as asked even when the
  // file ends before it ("bytes 10-2000/100"): such a range is cut at the end of the file. Its
  // parts of several ranges name the file's length as 0: several ranges get the whole file
  // instead, as HTTP lets a server answer any Range.
  static void ClipRanges(httplib::Request& req, size_t size) {
    if (req.ranges.size() > 1) req.ranges.clear();
    for (auto& [first, last] : req.ranges) {
      if (first >= 0 && static_cast<size_t>(first) < size && last >= 0 &&
          static_cast<size_t>(last) >= size) {
        last = static_cast<ssize_t>(size) - 1;
      }
    }
  }

  // A route's handler. The request has arrived whole: its connection has no deadline while the
  // service works on it.
  httplib::Server::Handler Route(
      std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      ClearDeadline();
      handler(req, res);
    };
  }

  void Routes() {
    server.set_payload_max_length(kMaxBody);
    // Headers and body go out in separate writes; without this, delayed ACKs add 40 ms per
    // request on kept-alive connections.
    server.set_tcp_nodelay(true);
    // Enough workers that a few slow clients never hold all of them (kept-alive connections wait
    // for their next request without one).
    server.new_task_queue = [this] { return server.NewTaskQueue(options.maxWorkers); };
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return Gate(req, res); });
    server.set_post_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { SecurityHeaders(req, res); });

    server.Post("/api/objects", Route([this](const httplib::Request&, httplib::Response& res) {
                  std::string id;
                  if (!CreateObject(ObjectKind::kApi, &id)) {
                    return SendError(res, 500, kMemoryAllocationErrorText);
                  }
                  SendJson(res, 200, json{{"id", id}});
                }));
    // A one-time code for another program of the user (the search provider) to open the user
    // interface with: only for the token's holder (the bearer header), not a browser's cookie.
    server.Post("/api/open-code",
                Route([this](const httplib::Request& req, httplib::Response& res) {
                  if (BearerToken(req).empty()) return SendError(res, 403, "Forbidden");
                  std::string code = IssueOpenCode();
                  if (code.empty()) return SendError(res, 500, "No random source");
                  SendJson(res, 200, json{{"code", code}});
                }));
    server.Post(R"(/api/objects/([0-9a-f]+)/([A-Za-z]+))",
                Route([this](const httplib::Request& req, httplib::Response& res) {
                  ObjectCall(req, res);
                }));
    server.Delete(R"(/api/objects/([0-9a-f]+))",
                  Route([this](const httplib::Request& req, httplib::Response& res) {
                    std::shared_ptr<ObjectEntry> gone;
                    {
                      std::lock_guard<std::mutex> lock(tableLock);
                      auto it = objects.find(req.matches[1]);
                      if (it == objects.end()) return SendError(res, 404, "No such object");
                      gone = std::move(it->second);
                      objects.erase(it);
                    }
                    SendJson(res, 200, json::object());
                  }));
    server.Get(R"(/api/pages/([0-9a-f]+)/AvailableBytes)",
               Route([this](const httplib::Request& req, httplib::Response& res) {
                 auto page = FindPage(req.matches[1]);
                 if (!page) return SendError(res, 404, "No such page");
                 SendJson(res, 200, json{{"result", page->AvailableBytes()}});
               }));
    server.Post(R"(/api/pages/([0-9a-f]+)/GetAvailable)",
                Route([this](const httplib::Request& req, httplib::Response& res) {
                  auto page = FindPage(req.matches[1]);
                  if (!page) return SendError(res, 404, "No such page");
                  res.set_content(page->GetAvailable(), "text/html; charset=utf-8");
                }));
    server.Delete(R"(/api/pages/([0-9a-f]+))",
                  Route([this](const httplib::Request& req, httplib::Response& res) {
                    std::lock_guard<std::mutex> lock(tableLock);
                    if (pages.erase(req.matches[1]) == 0) {
                      return SendError(res, 404, "No such page");
                    }
                    SendJson(res, 200, json::object());
                  }));
    server.Get(R"(/ui/([A-Za-z0-9_.\-]*))",
               Route([this](const httplib::Request& req, httplib::Response& res) {
                 UiPage(req, res, std::string());
               }));
    server.Post(R"(/ui/([A-Za-z0-9_.\-]*))",
                [this](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) { UiPost(req, res, reader); });
    server.Get(R"(/static/pdfjs/(.+))",
               Route([this](const httplib::Request& req, httplib::Response& res) {
                 PdfViewerFile(req.matches[1], res);
               }));
    server.Get("/document", Route([this](const httplib::Request& req, httplib::Response& res) {
                 Document(req, res);
               }));
    server.Get("/feed/agent", Route([this](const httplib::Request& req, httplib::Response& res) {
                 // The gate has checked the token and that Host is this service's loopback
                 // address.
                 std::string feed;
                 if (!options.agentFeed ||
                     !options.agentFeed(req.get_param_value("name"),
                                        "http://" + req.get_header_value("Host"), &feed)) {
                   return SendError(res, 404, "Not found");
                 }
                 res.set_content(feed, "application/atom+xml; charset=utf-8");
               }));
    server.Get(R"(/static/([A-Za-z0-9_\-]+)/(.+))",
               Route([this](const httplib::Request& req, httplib::Response& res) {
                 StaticFile(req, res);
               }));
    // Browsers ask for the icon of every page at this address on their own.
    server.Get("/favicon.ico", Route([this](const httplib::Request&, httplib::Response& res) {
                 std::string content;
                 if (options.icon.empty() || ReadWholeFile(options.icon, &content) != 0) {
                   return SendError(res, 404, "Not found");
                 }
                 res.set_content(content, ContentTypeOf(options.icon));
               }));
    server.Get("/", Route([this](const httplib::Request&, httplib::Response& res) {
                 std::string content;
                 if (ReadWholeFile(options.htmlApp, &content) != 0) {
                   return SendError(res, 404, "Not found");
                 }
                 res.set_content(content, "text/html; charset=utf-8");
               }));
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        res.set_content(json{{"error", "HTTP " + std::to_string(res.status)}}.dump(),
                        "application/json");
      }
    });
  }
};

HttpService::HttpService(const DocEnvironment& env, const HttpServiceOptions& options)
    : impl_(std::make_unique<Impl>(env, options)) {
  impl_->Routes();
}

HttpService::~HttpService() {
  Stop();
  if (impl_->reaper.joinable()) impl_->reaper.join();
  CZRServerDoc::WaitForWorkers();
}

int HttpService::Bind() {
  // The listening socket has no SO_REUSEPORT (DeadlineServer): a port that another server
  // listens on fails here.
  impl_->boundPort = impl_->server.Bind(impl_->options.host, impl_->options.port);
  if (impl_->boundPort < 0) return -1;
  impl_->reaper = std::thread([this] { impl_->ReapIdle(); });
  return 0;
}

int HttpService::port() const { return impl_->boundPort; }

void HttpService::Serve() { impl_->server.ServeConnections(); }

void HttpService::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->reaperLock);
    impl_->stopping = true;
  }
  impl_->reaperWake.notify_all();
  impl_->server.StopListening();
}

std::string HttpService::IssueOpenCode() { return impl_->IssueOpenCode(); }

void HttpService::SetToken(const std::string& token) { impl_->SetToken(token); }

std::string RenewToken(const std::string& path) {
  std::string token = SecureRandomHex(32);
  if (token.empty() || WriteFileAtomic(path, token, 0600) != 0) return {};
  return token;
}

std::string LoadOrCreateToken(const std::string& path) {
  std::string token;
  if (ReadWholeFile(path, &token) == 0) {
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (token.size() >= 32) {
      ::chmod(path.c_str(), 0600);
      return token;
    }
  }
  return RenewToken(path);
}

}  // namespace zr
