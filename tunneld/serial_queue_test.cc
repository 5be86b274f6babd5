#include "tunneld/serial_queue.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace mosslark::tunneld {
namespace {

TEST(SerialQueueTest, RunsWorkOneAtATimeInSubmissionOrderFromManyThreads) {
  SerialQueue queue("test.queue");
  std::vector<int> seen;  // touched only on the queue
  std::atomic<int> running{0};
  bool overlapped = false;
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        queue.submit([&, t, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          seen.push_back(t * 1000 + i);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& s : submitters) s.join();
  std::promise<std::vector<int>> done;
  queue.submit([&] { done.set_value(seen); });
  std::vector<int> result = done.get_future().get();
  ASSERT_EQ(result.size(), 400u);
  EXPECT_FALSE(overlapped);
  // Each submitter's items keep their order.
  std::vector<int> last(4, -1);
  for (int value : result) {
    int t = value / 1000, i = value % 1000;
    EXPECT_GT(i, last[t]);
    last[t] = i;
  }
}

TEST(SerialQueueTest, DestructionWaitsForRunningWorkAndDropsTheRest) {
  std::atomic<int> ran{0};
  std::promise<void> started;
  std::promise<void> release;
  std::thread releaser;
  {
    SerialQueue queue("test.queue");
    queue.submit([&] {
      started.set_value();
      release.get_future().wait();
      ++ran;
    });
    queue.submit([&] { ++ran; });
    started.get_future().wait();
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(SerialQueueTest, KnowsItsOwnThread) {
  SerialQueue queue("test.queue");
  EXPECT_FALSE(queue.isCurrent());
  std::promise<bool> onQueue;
  queue.submit([&] { onQueue.set_value(queue.isCurrent()); });
  EXPECT_TRUE(onQueue.get_future().get());
}

}  // namespace
}  // namespace mosslark::tunneld
