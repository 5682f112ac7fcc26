// SPDX-License-Identifier: GPL-3.0-or-later
#include "worker.h"

#include <utility>

namespace zr {

Worker::Worker() : thread_([this] { Run(); }) {}

Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Worker::Post(Job job, bool search) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back({std::move(job), search});
  }
  wake_.notify_all();
}

bool Worker::Idle() {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.empty() && !busy_;
}

void Worker::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // The wait ended with no job left, so stopping_ is set. Waiting jobs are taken first, which is
    // how the destructor's join sees them all answered.
    if (jobs_.empty()) return;
    Entry entry = std::move(jobs_.front());
    jobs_.pop_front();
    bool overtaken = false;
    if (entry.search) {
      for (const Entry& later : jobs_) overtaken = overtaken || later.search;
    }
    bool skip = overtaken || stopping_;
    busy_ = true;
    // The job runs unlocked so that Post and Idle stay usable meanwhile; busy_ is set beforehand,
    // so Idle still counts the job already taken off the queue.
    lock.unlock();
    entry.job(skip);
    lock.lock();
    busy_ = false;
  }
}

}  // namespace zr
