// SPDX-License-Identifier: GPL-3.0-or-later
#include "idle_connections.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zr {

namespace {

// Holds sockets between requests without tying up a thread for each. Park registers a socket with
// epoll and records it under the lock; the single Watch thread peeks at sockets that stir, hands
// those with a complete header or an ended connection to the resume call-back, and closes those
// past their deadline. Start must succeed before Park accepts anything, and Stop is final: it ends
// the watcher first, then closes what is still parked.
void CloseConnection(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

// The longest the watcher sleeps before it looks for connections idle past their deadline.
constexpr std::chrono::milliseconds kSweep{200};

// More than a request header may hold (the library refuses longer ones).
constexpr size_t kHeaderPeek = 16 * 1024;

}  // namespace

HeaderState PeekHeader(int sock) {
  thread_local std::vector<char> buffer(kHeaderPeek);
  ssize_t n;
  do {
    // Peeking leaves the bytes in the socket, so whoever resumes it reads the header from its
    // start.
    n = ::recv(sock, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK ? HeaderState::kNothing : HeaderState::kReady;
  // A full buffer counts as ready even without an end of header; otherwise an oversized header
  // would stay partial until its deadline.
  if (n == 0 || static_cast<size_t>(n) == buffer.size()) return HeaderState::kReady;
  static constexpr char kEnd[] = "\r\n\r\n";
  auto end = std::search(buffer.data(), buffer.data() + n, kEnd, kEnd + 4);
  return end != buffer.data() + n ? HeaderState::kReady : HeaderState::kPartial;
}

IdleConnections::IdleConnections(size_t max_parked, std::chrono::milliseconds header_deadline)
    : max_parked_(max_parked), header_deadline_(header_deadline) {}

IdleConnections::~IdleConnections() {
  Stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool IdleConnections::Start(Resume resume) {
  std::lock_guard<std::mutex> lock(lock_);
  if (running_ || stopped_) return false;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  if (epoll_fd_ < 0 || wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    return false;
  }
  resume_ = std::move(resume);
  running_ = true;
  watcher_ = std::thread([this] { Watch(); });
  return true;
}

bool IdleConnections::Park(int sock, size_t remaining, Clock::time_point idle_end) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!running_ || parked_.size() >= max_parked_) return false;
  // Edge-triggered: a header that has started wakes the watcher again only when more of it comes.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.fd = sock;
  // Adding a socket that already holds data still raises an event, so a request that came before
  // parking is not missed. The watcher needs the lock to handle it, so it finds the entry stored
  // below.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, sock, &ev) != 0) return false;
  parked_[sock] = Entry{remaining, idle_end};
  return true;
}

void IdleConnections::Stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopped_) return;
    stopped_ = true;
    if (!running_) return;
    running_ = false;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  // Joined without the lock, because Watch must take it to see that running_ is false.
  watcher_.join();
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [sock, entry] : parked_) CloseConnection(sock);
  parked_.clear();
}

size_t IdleConnections::parked() const {
  std::lock_guard<std::mutex> lock(lock_);
  return parked_.size();
}

void IdleConnections::Watch() {
  std::vector<epoll_event> events(64);
  auto next_sweep = Clock::now() + kSweep;
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(kSweep.count()));
    std::vector<std::pair<int, size_t>> woken;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!running_) return;
      auto now = Clock::now();
      for (int i = 0; i < n; ++i) {
        auto it = parked_.find(events[i].data.fd);
        if (it == parked_.end()) continue;  // the wake-up descriptor
        HeaderState state = PeekHeader(it->first);
        if (state == HeaderState::kNothing) continue;
        if (state == HeaderState::kPartial) {
          // Only the first bytes set the deadline: with 10 s allowed, a header begun at 3 s must
          // end by 13 s, however often more trickles in.
          if (!it->second.header_started) {
            it->second.header_started = true;
            it->second.idle_end = now + header_deadline_;
          }
          continue;
        }
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
        woken.emplace_back(it->first, it->second.remaining);
        parked_.erase(it);
      }
      // Checked by time, since steady events could keep epoll_wait from ever timing out. After a
      // sweep at 0 ms, a wake at 199 ms is too early and the next wait may last until 399 ms.
      if (now >= next_sweep) {
        CloseExpired(now);
        next_sweep = now + kSweep;
      }
    }
    // Called without the lock, so the call-back may park a socket again; these have left parked_,
    // so Stop no longer closes them.
    for (const auto& [sock, remaining] : woken) resume_(sock, remaining);
  }
}

void IdleConnections::CloseExpired(Clock::time_point now) {
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (it->second.idle_end <= now) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
      CloseConnection(it->first);
      it = parked_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zr
