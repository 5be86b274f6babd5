#include "relay/update/update_gate.h"

#include <atomic>

namespace mosslark::relay {

namespace {
std::atomic<bool> updateInProgress{false};
}  // namespace

UpdatePass UpdatePass::claim() {
  bool expected = false;
  return UpdatePass(updateInProgress.compare_exchange_strong(expected, true));
}

UpdatePass::~UpdatePass() {
  if (held_) updateInProgress.store(false);
}

}  // namespace mosslark::relay
