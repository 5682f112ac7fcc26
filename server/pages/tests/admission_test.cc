// SPDX-License-Identifier: GPL-3.0-or-later
#include "../admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace zr {
namespace {

using namespace std::chrono_literals;

// Polls |done| for up to |limit|; the waits below are for other threads to reach a state.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Admission, RunsAtMostTheLimitAndTheRestInOrderOfArrival) {
  Admission admission(2, 60s);
  Admission::Turn first = admission.Enter(), second = admission.Enter();
  EXPECT_EQ(admission.counting(), 2u);

  // Five requests arrive one after the other while both turns are taken.
  std::mutex order_lock;
  std::vector<int> order;
  std::atomic<int> running{0}, most{0};
  std::vector<std::thread> queued;
  for (int i = 0; i < 5; ++i) {
    queued.emplace_back([&, i] {
      auto turn = admission.Enter();
      int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard<std::mutex> lock(order_lock);
        order.push_back(i);
      }
      std::this_thread::sleep_for(2ms);
      --running;
    });
    ASSERT_TRUE(Eventually([&] { return admission.waiting() == static_cast<size_t>(i) + 1; }));
  }
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard<std::mutex> lock(order_lock);
    EXPECT_TRUE(order.empty()) << "a request ran while both turns were taken";
  }
  first.Release();
  ASSERT_TRUE(Eventually([&] { return admission.waiting() == 0; }));
  second.Release();
  for (auto& t : queued) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_LE(most, 2) << "more requests ran at once than the limit";
  EXPECT_EQ(admission.counting(), 0u);
}

// A request that runs long (a page that sleeps) stops counting, so those behind it go on.
TEST(Admission, ALongRequestDoesNotHoldTheQueue) {
  Admission admission(1, 50ms);
  auto sleeper = admission.Enter();
  auto next = std::async(std::launch::async, [&] {
    auto turn = admission.Enter();
    return admission.counting();
  });
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "the queue waited for the sleeper";
  EXPECT_EQ(next.get(), 1u) << "only the new request counts";
}

}  // namespace
}  // namespace zr
