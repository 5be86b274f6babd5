#include "tunneld/admission_gate.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace mosslark::tunneld {
namespace {

TEST(AdmissionGateTest, AtMostTheSlotsRunAndTheOthersEnterInTheOrderTheyCame) {
  AdmissionGate gate(2);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::vector<std::thread> admissions;
  const int kWaiting = 6;
  {
    // Both slots are taken while the others line up, one after another.
    AdmissionGate::Pass first = gate.enter();
    AdmissionGate::Pass second = gate.enter();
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
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
      });
      while (gate.waitingForTesting() != i + 1) std::this_thread::yield();
    }
    EXPECT_EQ(gate.runningForTesting(), 2);
  }
  for (std::thread& admission : admissions) admission.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_LE(mostAtOnce, 2);
  EXPECT_EQ(gate.runningForTesting(), 0);
}

}  // namespace
}  // namespace mosslark::tunneld
