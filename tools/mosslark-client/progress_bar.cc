#include "tools/mosslark-client/progress_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/mosslark-client/console.h"

namespace mosslark::client {

namespace {

constexpr int kBarWidth = 20;

std::string clockText(double seconds) {
  long long whole = static_cast<long long>(std::ceil(seconds));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

std::string byteCount(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
  int unit = 0;
  while (bytes >= 1024.0 && unit < 3) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

std::string progressLine(uint64_t sent, uint64_t total, std::chrono::duration<double> elapsed) {
  double fraction = total == 0 ? 1.0 : static_cast<double>(sent) / static_cast<double>(total);
  if (fraction > 1.0) fraction = 1.0;
  int filled = static_cast<int>(fraction * kBarWidth);
  std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(kBarWidth - filled), '-') + "]";
  char percent[16];
  std::snprintf(percent, sizeof percent, " %3d%%", static_cast<int>(fraction * 100.0));
  line += percent;
  line += "  " + byteCount(static_cast<double>(sent)) + " / " + byteCount(static_cast<double>(total));
  double seconds = elapsed.count();
  if (sent == 0 || seconds <= 0.0) {
    line += "  -- /s  --:-- left";
  } else {
    double rate = static_cast<double>(sent) / seconds;
    line += "  " + byteCount(rate) + "/s  " + clockText(static_cast<double>(total - std::min(sent, total)) / rate) +
            " left";
  }
  return line;
}

ProgressBar::ProgressBar(uint64_t total, bool shown)
    : total_(total), shown_(shown), start_(std::chrono::steady_clock::now()), lastDrawn_(start_) {}

void ProgressBar::update(uint64_t sent) {
  if (!shown_) return;
  auto now = std::chrono::steady_clock::now();
  if (sent < total_ && drawn_ && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
  lastDrawn_ = now;
  draw(sent);
}

void ProgressBar::draw(uint64_t sent) {
  std::string line = progressLine(sent, total_, std::chrono::steady_clock::now() - start_);
  size_t length = line.size();
  // Spaces over the rest of a longer previous line, so nothing of it remains.
  if (length < lastLength_) line.append(lastLength_ - length, ' ');
  lastLength_ = length;
  printError("\r" + line);
  drawn_ = true;
}

void ProgressBar::finish() {
  if (shown_ && drawn_) printError("\n");
}

}  // namespace mosslark::client
