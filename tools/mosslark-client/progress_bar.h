// The update's progress line: a bar, the percentage, bytes sent of the total,
// the rate and the time left, redrawn in place (carriage return) on standard
// error. Owned by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mosslark::client {

// "[#########-----------]  45%  1.2 MiB / 2.7 MiB  850.0 KiB/s  0:02 left".
// With nothing sent yet or no time passed, the rate and time left read "--".
std::string progressLine(uint64_t sent, uint64_t total, std::chrono::duration<double> elapsed);

// "512 B", "1.5 KiB", "12.0 MiB".
std::string byteCount(double bytes);

class ProgressBar {
 public:
  ProgressBar(uint64_t total, bool shown);

  // Redraws when at least 0.1 s has passed since the last drawing, or at the end.
  void update(uint64_t sent);
  // Ends the line (once something was drawn).
  void finish();

 private:
  void draw(uint64_t sent);

  uint64_t total_;
  bool shown_;
  bool drawn_ = false;
  size_t lastLength_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDrawn_;
};

}  // namespace mosslark::client
