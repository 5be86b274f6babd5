// AdmissionGate: lets at most a fixed number of admissions run at once; the
// others wait their turn in the order they arrived. An admission reads files
// of the client's choosing (its executable's signature and code), so a burst
// of clients must not make the daemon read for all of them at once.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace mosslark::tunneld {

class AdmissionGate {
 public:
  explicit AdmissionGate(int slots) : slots_(slots) {}
  AdmissionGate(const AdmissionGate&) = delete;
  AdmissionGate& operator=(const AdmissionGate&) = delete;

  // Holds one slot from enter() until it is destroyed.
  class Pass {
   public:
    explicit Pass(AdmissionGate& gate) : gate_(gate) {}
    ~Pass() { gate_.leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    AdmissionGate& gate_;
  };

  // Waits until every earlier caller has entered and a slot is free.
  [[nodiscard]] Pass enter();

  // Admissions running now, and callers waiting for their turn (for tests).
  int runningForTesting();
  int waitingForTesting();

 private:
  void leave();

  const int slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t nextTicket_ = 0;   // given to the next caller
  uint64_t nextToEnter_ = 0;  // the ticket whose turn it is
  int running_ = 0;
};

}  // namespace mosslark::tunneld
