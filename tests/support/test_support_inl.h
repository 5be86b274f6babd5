/*
 * Repeats a test with short sleeps; the condition is tried before the clock is read, so a zero
 * timeout still gives one attempt.
 */
#pragma once

#include <thread>

namespace mosslark::testing {

template <typename Condition>
bool eventually(Condition condition, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

}  // namespace mosslark::testing
