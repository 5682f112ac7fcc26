// SPDX-License-Identifier: GPL-3.0-or-later
// IdleConnections: kept-alive HTTP connections between two requests (private to the page
// service).
//
// A connection waiting for its client's next request holds no worker thread: it is parked here,
// watched by one thread with epoll, and handed back (the resume call-back, on the watching
// thread) once the whole header of its next request has arrived (or the connection ended), so
// that a client sending its header slowly holds no worker either. A connection idle past its
// deadline, or whose header has taken longer than header_deadline from its first byte, is
// closed. At most max_parked are held; Park refuses more, and after Stop. Every member may be
// called from any thread.
#ifndef ZR_SERVER_PAGES_IDLE_CONNECTIONS_H_
#define ZR_SERVER_PAGES_IDLE_CONNECTIONS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace zr {

// What a socket holds of a request, looked at without taking it: nothing yet, the start of a
// header, or enough for a worker to go on (the whole header, more than a header may hold, or the
// end of the connection).
enum class HeaderState { kNothing, kPartial, kReady };
HeaderState PeekHeader(int sock);

class IdleConnections {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with a socket whose whole request header (or its end) has arrived and the requests it
  // may still serve.
  using Resume = std::function<void(int sock, size_t remaining)>;

  IdleConnections(size_t max_parked, std::chrono::milliseconds header_deadline);
  // Stops, closing every parked connection.
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Starts the watching thread; |resume| receives the connections that wake up.
  [[nodiscard]] bool Start(Resume resume);
  // Takes |sock| over until its next request or |idle_end|. False (the caller keeps the socket)
  // when full, not started or stopped.
  [[nodiscard]] bool Park(int sock, size_t remaining, Clock::time_point idle_end);
  // Closes every parked connection and ends the watching thread; Park refuses from then on.
  void Stop();
  size_t parked() const;

 private:
  struct Entry {
    size_t remaining;
    Clock::time_point idle_end;  // moved to the header deadline once a header starts
    bool header_started = false;
  };

  void Watch();
  void CloseExpired(Clock::time_point now);

  const size_t max_parked_;
  const std::chrono::milliseconds header_deadline_;
  Resume resume_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: Stop wakes the watcher with it
  mutable std::mutex lock_;
  std::map<int, Entry> parked_;
  bool running_ = false;
  bool stopped_ = false;
  std::thread watcher_;
};

}  // namespace zr

#endif  // ZR_SERVER_PAGES_IDLE_CONNECTIONS_H_
