#include "tunneld/admission_gate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace mosslark::tunneld {
namespace {

// Both slots (or the one) are taken while six admissions line up one after
// another; then they all get through, never more at once than the slots.
// With one slot, the order in which they ran is the order they came in.
TEST(AdmissionGateTest, AtMostTheSlotsRunAndTheOthersEnterInTheOrderTheyCame) {
  for (int slots : {1, 2}) {
    AdmissionGate gate(slots);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::vector<std::thread> admissions;
    const int kWaiting = 6;
    {
      std::vector<std::unique_ptr<std::thread>> holders;
      std::atomic<bool> release{false};
      for (int i = 0; i < slots; ++i) {
        holders.push_back(std::make_unique<std::thread>([&] {
          AdmissionGate::Pass pass = gate.enter();
          while (!release) std::this_thread::yield();
        }));
      }
      while (gate.runningForTesting() != slots) std::this_thread::yield();
      for (int i = 0; i < kWaiting; ++i) {
        admissions.emplace_back([&, i] {
          AdmissionGate::Pass pass = gate.enter();
          int now = ++running;
          int seen = mostAtOnce;
          while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard lock(mutex);
            order.push_back(i);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          --running;
        });
        while (gate.waitingForTesting() != i + 1) std::this_thread::yield();
      }
      EXPECT_EQ(gate.runningForTesting(), slots);
      release = true;
      for (auto& holder : holders) holder->join();
    }
    for (std::thread& admission : admissions) admission.join();
    EXPECT_LE(mostAtOnce, slots) << slots;
    EXPECT_EQ(gate.runningForTesting(), 0) << slots;
    if (slots == 1) {
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    } else {
      std::sort(order.begin(), order.end());
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    }
  }
}

}  // namespace
}  // namespace mosslark::tunneld
