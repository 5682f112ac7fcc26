// SPDX-License-Identifier: GPL-3.0-or-later
// The worker of the D-Bus calls: order, searches overtaken by newer ones, and the end.
#include "worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace zr {
namespace {

// Records "name" or "name:skip" for every job, in the order they ran.
class Log {
 public:
  zr::Worker::Job Job(const std::string& name) {
    return [this, name](bool skip) {
      std::lock_guard<std::mutex> lock(mu_);
      entries_.push_back(skip ? name + ":skip" : name);
    };
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// Holds the worker in its first job until Release, so that the next jobs wait behind it.
class Gate {
 public:
  zr::Worker::Job Job() {
    return [this](bool) { opened_.get_future().wait(); };
  }
  void Release() { opened_.set_value(); }

 private:
  std::promise<void> opened_;
};

void WaitIdle(zr::Worker& worker) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!worker.Idle() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(worker.Idle());
}

TEST(Worker, OnlySearchesWithANewerSearchWaitingAreSkipped) {
  Log log;
  zr::Worker worker;
  Gate gate;
  worker.Post(gate.Job(), false);
  EXPECT_FALSE(worker.Idle());
  worker.Post(log.Job("search a"), true);
  worker.Post(log.Job("metas 1"), false);
  worker.Post(log.Job("search ab"), true);
  worker.Post(log.Job("open 1"), false);
  worker.Post(log.Job("search abc"), true);
  worker.Post(log.Job("metas 2"), false);
  gate.Release();
  WaitIdle(worker);
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"search a:skip", "metas 1", "search ab:skip",
                                                     "open 1", "search abc", "metas 2"}));
  // A search alone in the queue is answered.
  worker.Post(log.Job("search x"), true);
  WaitIdle(worker);
  EXPECT_EQ(log.entries().back(), "search x");
}

TEST(Worker, TheEndAnswersEveryWaitingJob) {
  Log log;
  Gate gate;
  {
    zr::Worker worker;
    worker.Post(gate.Job(), false);
    worker.Post(log.Job("open"), false);
    worker.Post(log.Job("search"), true);
    // The destructor runs while the first job still holds the worker.
    std::thread release([&gate] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gate.Release();
    });
    release.detach();
  }
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"open:skip", "search:skip"}));
}

}  // namespace
}  // namespace zr
