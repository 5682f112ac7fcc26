// SPDX-License-Identifier: GPL-3.0-or-later
// The inotify monitoring thread.
#include "monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace zr::mailbridge {

namespace {

// Watches the folders of registered collections through inotify and turns bursts of file events
// into one notify call per collection. Add stores an entry and starts the thread on first use;
// WatchEntry asks the entry for its places and ties each watch to the entry's index. Run collects
// the indexes hit by events that Matters accepts, waits for a quiet moment or the longest delay,
// renews the watches and notifies. The mutex mu_ guards entries and watches, and is released
// before notify is called.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                           IN_MODIFY | IN_DELETE_SELF | IN_ONLYDIR;

// Only s is lowered, so the suffix must be given in lower case: "Anna.VCF" ends with ".vcf".
bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

Monitor::Monitor(Notify notify) : notify_(std::move(notify)) {}

Monitor::~Monitor() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (::write(stop_fd_, &one, sizeof one) < 0) {
      // The thread also ends when the descriptor is closed; nothing else to do.
    }
    // Joined before the descriptors are closed, because the thread polls both until it ends.
    thread_.join();
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

// Called with mu_ held. A valid inotify_fd_ marks the monitor as started, which is why a failed
// eventfd sets it back to -1: the next Add then tries again.
bool Monitor::Start() {
  if (inotify_fd_ >= 0) return true;
  // Non-blocking, because Run reads until nothing is left and would otherwise hang in read.
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    std::fprintf(stderr, "mailbridge: mail folders are not monitored: inotify: %s\n",
                 std::strerror(errno));
    return false;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    std::fprintf(stderr, "mailbridge: mail folders are not monitored: eventfd: %s\n",
                 std::strerror(errno));
    ::close(inotify_fd_);
    inotify_fd_ = -1;
    return false;
  }
  // Started last, since Run uses both descriptors without taking the lock.
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool Monitor::Add(const std::string& collection, Places places) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Start()) return false;
  // Each update of a monitored collection starts its watch again: one entry per collection.
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].collection == collection) {
      // Replaced in place: watches and Run's pending set refer to entries by index, so an entry
      // must keep its position.
      entries_[i].places = std::move(places);
      entries_[i].warned = false;  // the system's limit may have been raised meanwhile
      WatchEntry(i);
      return true;
    }
  }
  entries_.push_back({collection, std::move(places), false});
  WatchEntry(entries_.size() - 1);
  return true;
}

bool Monitor::Watching(const std::string& collection) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].collection != collection) continue;
    // One place that could not be watched makes the whole collection count as not watched, even if
    // others work.
    if (entries_[i].warned) return false;
    for (const auto& [wd, watch] : watches_) {
      if (watch.entries.count(i) > 0) return true;
    }
    return false;
  }
  return false;
}

// The caller holds mu_. It may run repeatedly: inotify returns the same descriptor for a directory
// already watched, so the record is extended, not doubled.
void Monitor::WatchEntry(size_t i) {
  Entry& entry = entries_[i];
  for (const WatchPlace& place : entry.places()) {
    int wd = ::inotify_add_watch(inotify_fd_, place.path.c_str(), kMask);
    if (wd < 0) {
      // Missing places are passed over silently, as a later call can pick them up. Other errors
      // are reported once per entry.
      if (!entry.warned && errno != ENOENT && errno != ENOTDIR) {
        entry.warned = true;
        std::fprintf(stderr,
                     "mailbridge: cannot watch %s for the collection %s (%s); changes there are "
                     "not noticed%s\n",
                     place.path.c_str(), entry.collection.c_str(), std::strerror(errno),
                     errno == ENOSPC ? " (raise fs.inotify.max_user_watches)" : "");
      }
      continue;
    }
    Watch& w = watches_[wd];
    w.path = place.path;
    // Several places or collections may share one directory, so kinds are combined as bits and
    // entries as a set.
    w.kind |= place.kind;
    w.entries.insert(i);
  }
}

bool Monitor::Matters(int kind, uint32_t mask, const std::string& name) {
  if (name.empty() || name[0] == '.') {
    // Maildir++ folders are dot folders of the tree's root.
    return (kind & WatchPlace::kFolder) && (mask & IN_ISDIR) && name.size() > 1;
  }
  // The order decides: in a message folder any name without a leading dot counts. In an mbox
  // folder "Inbox" and the directory "Inbox.sbd" count, while "Inbox.msf" does not.
  if (kind & WatchPlace::kMessages) return true;
  if (EndsWith(name, ".vcf")) return true;
  if ((kind & WatchPlace::kFolder) && (mask & IN_ISDIR)) return true;
  if (kind & WatchPlace::kMboxDir) {
    if (mask & IN_ISDIR) return EndsWith(name, ".sbd");
    return name.find('.') == std::string::npos;
  }
  return false;
}

void Monitor::Run() {
  using Clock = std::chrono::steady_clock;
  std::set<size_t> pending;
  Clock::time_point first{}, last{};
  alignas(inotify_event) char buf[16384];
  for (;;) {
    int timeout = -1;
    if (!pending.empty()) {
      auto now = Clock::now();
      auto quiet = last + std::chrono::milliseconds(kQuietMs);
      auto latest = first + std::chrono::milliseconds(kMaxDelayMs);
      auto due = std::min(quiet, latest);
      // The cast drops fractions, so 1 is added: with 10.4 ms left, poll waits 11 ms and does not
      // wake just before the due time.
      timeout =
          due <= now
              ? 0
              : static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()) +
                    1;
    }
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) return;
    // A stop ends the thread at once; updates still pending are not sent.
    if (fds[1].revents != 0) return;
    if (r > 0 && (fds[0].revents & POLLIN)) {
      ssize_t n;
      while ((n = ::read(inotify_fd_, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        for (ssize_t off = 0; off < n;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + off);
          // Events vary in length, by the name that follows them. Moving on here, before any
          // continue, keeps the loop advancing.
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          std::set<size_t> hit;
          // The kernel's queue was full and events were lost, so every collection is taken as
          // changed.
          if (ev->mask & IN_Q_OVERFLOW) {
            for (size_t i = 0; i < entries_.size(); ++i) hit.insert(i);
          } else {
            auto it = watches_.find(ev->wd);
            if (it == watches_.end()) continue;
            // The kernel has dropped this watch, so its descriptor no longer stands for the
            // directory.
            if (ev->mask & IN_IGNORED) {
              watches_.erase(it);
              continue;
            }
            std::string name = ev->len > 0 ? std::string(ev->name) : "";
            // Deletion of the watched directory itself carries no name, which Matters would turn
            // down, so it is tested separately.
            if (Matters(it->second.kind, ev->mask, name) || (ev->mask & IN_DELETE_SELF)) {
              hit = it->second.entries;
            }
          }
          if (hit.empty()) continue;
          // first stays at the start of the burst while last moves with each event. A steady
          // stream thus delays the update by kMaxDelayMs at most, not forever.
          if (pending.empty()) first = Clock::now();
          last = Clock::now();
          pending.insert(hit.begin(), hit.end());
        }
      }
    }
    if (pending.empty()) continue;
    auto now = Clock::now();
    // Poll also returns for new events, so both limits are checked again before anything is sent.
    if (now < last + std::chrono::milliseconds(kQuietMs) &&
        now < first + std::chrono::milliseconds(kMaxDelayMs)) {
      continue;
    }
    std::set<std::string> collections;  // one update per collection
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i : pending) {
        WatchEntry(i);  // folders that appeared
        collections.insert(entries_[i].collection);
      }
    }
    pending.clear();
    // Called without mu_, so a notify function that calls Add or Watching does not deadlock.
    for (const std::string& c : collections) notify_(c);
  }
}

}  // namespace zr::mailbridge
