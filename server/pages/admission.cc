// SPDX-License-Identifier: GPL-3.0-or-later
#include "admission.h"

#include <algorithm>

namespace zr {

Admission::Admission(size_t running, std::chrono::milliseconds long_after)
    : running_(std::max<size_t>(running, 1)), long_after_(long_after) {}

Admission::Turn Admission::Enter() {
  std::unique_lock<std::mutex> lock(lock_);
  if (!waiting_.empty() || Counting(Clock::now()) >= running_) {
    Waiter me;
    waiting_.push_back(&me);
    for (;;) {
      if (waiting_.front() != &me) {
        me.turn.wait(lock);
        continue;
      }
      if (Counting(Clock::now()) < running_) break;
      // Full: the oldest request under way stops counting at its start + long_after, unless
      // one ends before that.
      me.turn.wait_until(lock, started_.front() + long_after_);
    }
    waiting_.pop_front();
    if (!waiting_.empty()) waiting_.front()->turn.notify_one();  // the next may fit too
  }
  started_.push_back(Clock::now());
  return Turn(this, std::prev(started_.end()));
}

void Admission::Leave(Turn::Started started) {
  std::lock_guard<std::mutex> lock(lock_);
  started_.erase(started);
  if (!waiting_.empty()) waiting_.front()->turn.notify_one();
}

size_t Admission::counting() const {
  std::lock_guard<std::mutex> lock(lock_);
  return Counting(Clock::now());
}

size_t Admission::waiting() const {
  std::lock_guard<std::mutex> lock(lock_);
  return waiting_.size();
}

// started_ is oldest first: the ones that count are at its end.
size_t Admission::Counting(Clock::time_point now) const {
  size_t n = 0;
  for (auto it = started_.rbegin(); it != started_.rend() && now - *it < long_after_; ++it) ++n;
  return n;
}

}  // namespace zr
