#include "tools/launchctl/systemctl.h"

#include <algorithm>
#include <cstdlib>

#include "platform/child_process.h"
#include "platform/io.h"

#ifndef LAUNCHCTL_SYSTEMCTL_PATH
#error "LAUNCHCTL_SYSTEMCTL_PATH must name the systemctl executable"
#endif

namespace mosslark::launchctl {

namespace {

constexpr size_t kCaptureLimit = 1 << 20;
constexpr size_t kErrorLimit = 64 * 1024;

int exitStatusOf(ChildProcess& child) {
  return ChildProcess::exitStatus(child.wait()).value_or(-1);
}

// Everything `fd` gives until end of file, keeping at most `limit` bytes; the
// rest is read and dropped, so the writer never blocks.
std::string readUpTo(int fd, size_t limit) {
  std::string text;
  char chunk[8192];
  while (true) {
    ssize_t n = readSome(fd, chunk, sizeof chunk);
    if (n <= 0) return text;
    if (text.size() < limit) text.append(chunk, std::min(static_cast<size_t>(n), limit - text.size()));
  }
}

}  // namespace

std::string systemctlPath() {
  const char* overridden = std::getenv("MOSSLARK_SYSTEMCTL");
  if (overridden != nullptr && overridden[0] != '\0') return overridden;
  return LAUNCHCTL_SYSTEMCTL_PATH;
}

Systemctl::Systemctl(std::string path, const TargetUser& user, const UserManager& manager)
    : path_(std::move(path)), environment_(manager.environment) {
  managerOptions_.push_back("--user");
  if (!user.isCaller) managerOptions_.push_back("--machine=" + user.name + "@.host");
}

std::vector<std::string> Systemctl::fullArguments(const std::vector<std::string>& arguments) const {
  std::vector<std::string> full = managerOptions_;
  full.insert(full.end(), arguments.begin(), arguments.end());
  return full;
}

Systemctl::Outcome Systemctl::run(const std::vector<std::string>& arguments) const {
  Outcome outcome;
  auto child = ChildProcess::spawn(
      {path_, fullArguments(arguments), ChildProcess::Output::kNullDevice, ChildProcess::Output::kPipe, environment_});
  if (!child) return outcome;
  UniqueFd errors = child.value().takeStandardError();
  outcome.errors = readUpTo(errors.get(), kErrorLimit);
  errors.reset();
  outcome.status = exitStatusOf(child.value());
  return outcome;
}

Systemctl::Captured Systemctl::capture(const std::vector<std::string>& arguments) const {
  Captured captured;
  auto child = ChildProcess::spawn(
      {path_, fullArguments(arguments), ChildProcess::Output::kPipe, ChildProcess::Output::kInherit, environment_});
  if (!child) return captured;
  UniqueFd output = child.value().takeStandardOutput();
  captured.output = readUpTo(output.get(), kCaptureLimit);
  output.reset();
  captured.status = exitStatusOf(child.value());
  return captured;
}

std::string Systemctl::describe(const std::vector<std::string>& arguments) const {
  std::string text = "systemctl";
  for (const std::string& argument : fullArguments(arguments)) text += " " + argument;
  return text;
}

std::string Systemctl::describeFailure(const std::vector<std::string>& arguments, const Outcome& outcome) const {
  std::string text = describe(arguments);
  text += outcome.status < 0 ? " could not run" : " exited with status " + std::to_string(outcome.status);
  // Its own words, one line: the journal and a terminal both show them whole.
  std::string said;
  size_t start = 0;
  while (start < outcome.errors.size()) {
    size_t end = std::min(outcome.errors.find('\n', start), outcome.errors.size());
    if (end > start) said += (said.empty() ? "" : "; ") + outcome.errors.substr(start, end - start);
    start = end + 1;
  }
  if (!said.empty()) text += ": " + said;
  return text;
}

}  // namespace mosslark::launchctl
