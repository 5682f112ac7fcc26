// SPDX-License-Identifier: GPL-3.0-or-later
// Admission: a fair queue in front of the page work (private to the page service).
//
// Requests run in the order they arrive, at most |running| at a time (about one per core): with
// more, the scheduler shares the cores between dozens of half-done requests in time slices, and
// one preempted in the middle waits for all the others, which stretches the slowest answers to
// many times the usual. A request that has run longer than |long_after| (a page that sleeps or
// waits for its client) stops counting against |running|, so that it cannot hold the queue up.
// Every member may be called from any thread.
#ifndef ZR_SERVER_PAGES_ADMISSION_H_
#define ZR_SERVER_PAGES_ADMISSION_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <utility>

namespace zr {

class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  Admission(size_t running, std::chrono::milliseconds long_after);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A request's turn: held while it runs, handed back when it is destroyed.
  class Turn {
   public:
    Turn() = default;  // no turn
    Turn(Turn&& other) noexcept { *this = std::move(other); }
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        Release();
        admission_ = std::exchange(other.admission_, nullptr);
        started_ = other.started_;
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { Release(); }

    // Hands the turn back before the end of its scope.
    void Release() {
      if (admission_ != nullptr) std::exchange(admission_, nullptr)->Leave(started_);
    }

   private:
    friend class Admission;
    using Started = std::list<Clock::time_point>::iterator;
    Turn(Admission* admission, Started started) : admission_(admission), started_(started) {}
    Admission* admission_ = nullptr;
    Started started_{};
  };

  // Waits until every request that came before has started and fewer than |running| requests
  // that count are under way.
  [[nodiscard]] Turn Enter();
  // Requests under way that still count (started less than |long_after| ago), and requests
  // waiting for their turn.
  size_t counting() const;
  size_t waiting() const;

 private:
  // One waiting request; only the first in line is woken, so a request that ends wakes one
  // thread, not every waiting one.
  struct Waiter {
    std::condition_variable turn;
  };

  void Leave(Turn::Started started);
  size_t Counting(Clock::time_point now) const;

  const size_t running_;
  const std::chrono::milliseconds long_after_;
  mutable std::mutex lock_;
  std::deque<Waiter*> waiting_;           // in order of arrival
  std::list<Clock::time_point> started_;  // start times of the requests under way, oldest first
};

}  // namespace zr

#endif  // ZR_SERVER_PAGES_ADMISSION_H_
