// SPDX-License-Identifier: GPL-3.0-or-later
#include "worker_pool.h"

#include <algorithm>
#include <cstdint>

namespace zr {

WorkerPool::WorkerPool(size_t max_threads, size_t max_queued, std::chrono::milliseconds idle_time)
    : max_threads_(std::max<size_t>(1, max_threads)),
      max_queued_(max_queued),
      idle_time_(idle_time) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> finished;  // joined outside the lock
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A task that a thread takes at once (a free one, or one still to be started) does not wait.
    size_t takers = free_ + (max_threads_ - live_);
    size_t capacity = max_queued_ > SIZE_MAX - takers ? SIZE_MAX : max_queued_ + takers;
    if (shutdown_ || queue_.size() >= capacity) return false;
    queue_.push_back(std::move(task));
    // Threads that ended on their own are joined here, so that they never pile up.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (std::find(ended_.begin(), ended_.end(), it->get_id()) != ended_.end()) {
        ended_.erase(std::find(ended_.begin(), ended_.end(), it->get_id()));
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    if (queue_.size() > free_ && live_ < max_threads_) {
      ++live_;
      threads_.emplace_back([this] { Work(); });
    }
  }
  work_.notify_one();
  for (auto& t : finished) t.join();
  return true;
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    ++free_;
    bool woken = work_.wait_for(lock, idle_time_, [&] { return !queue_.empty() || shutdown_; });
    --free_;
    if (queue_.empty()) {
      if (shutdown_ || !woken) break;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes before it counts as done
    lock.lock();
    --running_;
    idle_.notify_all();
  }
  --live_;
  ended_.push_back(std::this_thread::get_id());
  idle_.notify_all();
}

void WorkerPool::WaitIdle() {
  std::unique_lock<std::mutex> lock(lock_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lock(lock_);
    shutdown_ = true;
    all.swap(threads_);
    ended_.clear();
  }
  work_.notify_all();
  for (auto& t : all) t.join();
}

size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(lock_);
  return live_;
}

}  // namespace zr
