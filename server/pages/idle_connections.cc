#include "idle_connections.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace zr {

namespace {

void CloseConnection(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

// The longest the watcher sleeps before it looks for connections idle past their deadline.
constexpr std::chrono::milliseconds kSweep{200};

}  // namespace

IdleConnections::IdleConnections(size_t max_parked) : max_parked_(max_parked) {}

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
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = sock;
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
      for (int i = 0; i < n; ++i) {
        auto it = parked_.find(events[i].data.fd);
        if (it == parked_.end()) continue;  // the wake-up descriptor
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
        woken.emplace_back(it->first, it->second.remaining);
        parked_.erase(it);
      }
      auto now = Clock::now();
      if (now >= next_sweep) {
        CloseExpired(now);
        next_sweep = now + kSweep;
      }
    }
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
