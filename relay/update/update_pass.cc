#include "relay/update/update_pass.h"

#include <atomic>

namespace mosslark::relay {

namespace {
std::atomic<bool> updateInProgress{false};
}  // namespace

UpdatePass UpdatePass::claim() {
  bool expected = false;
  return UpdatePass(updateInProgress.compare_exchange_strong(expected, true));
}

void UpdatePass::release() {
  if (held_) updateInProgress.store(false);
  held_ = false;
}

UpdatePass::~UpdatePass() { release(); }

}  // namespace mosslark::relay
