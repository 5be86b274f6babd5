/*
 * Boots a machine for the test; a skip or failure returns early and leaves machine_ null.
 */
#include "tests/systemd/systemd_test.h"

#include <iostream>

namespace mosslark::testing {

void SystemdTest::SetUp() {
  BootedMachine::BootResult result = BootedMachine::boot();
  // Tested first, because the assertion below would report a skip without a machine as a failure.
  if (!result.skip.empty()) GTEST_SKIP() << "no real systemd here: " << result.skip;
  ASSERT_TRUE(result.machine) << "systemd did not boot: " << result.failure;
  machine_ = std::move(result.machine);
  std::cout << "[ machine  ] systemd up in " << machine_->bootTime().count() << " ms\n";
}

}  // namespace mosslark::testing
