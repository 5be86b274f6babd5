// The fixture of tests that need a real systemd: each test gets a machine of
// its own, booted before the test and torn down after it, or is skipped with
// the reason when systemd cannot be booted here.
#pragma once

#include <gtest/gtest.h>
#include <memory>

#include "tests/systemd/booted_machine.h"

namespace mosslark::testing {

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Derived fixtures call this first in their SetUp and stop when it is false.
  bool booted() const { return machine_ != nullptr; }
  const BootedMachine& machine() const { return *machine_; }

 private:
  std::unique_ptr<BootedMachine> machine_;
};

}  // namespace mosslark::testing
