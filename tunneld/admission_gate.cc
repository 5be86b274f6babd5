#include "tunneld/admission_gate.h"

namespace mosslark::tunneld {

AdmissionGate::Pass AdmissionGate::enter() {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = nextTicket_++;
  changed_.wait(lock, [&] { return ticket == nextToEnter_ && running_ < slots_; });
  ++nextToEnter_;
  ++running_;
  // The next in line may find a slot free too.
  changed_.notify_all();
  return Pass(*this);
}

void AdmissionGate::leave() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  changed_.notify_all();
}

int AdmissionGate::runningForTesting() {
  std::lock_guard lock(mutex_);
  return running_;
}

int AdmissionGate::waitingForTesting() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(nextTicket_ - nextToEnter_);
}

}  // namespace mosslark::tunneld
