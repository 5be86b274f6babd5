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

struct Finished {
  int status = -1;   // exit status, or -1 when it could not run or was killed
  std::string text;  // what it wrote into its pipe, at most the limit
};

Finished runReadingPipe(const ChildProcess::Options& options, size_t limit) {
  Result<ChildProcess::Captured> captured = ChildProcess::runCapturing(options, limit);
  if (!captured) return Finished{};
  return Finished{ChildProcess::exitStatus(captured.value().waitStatus).value_or(-1),
                  std::move(captured.value().output)};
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
  Finished finished = runReadingPipe(
      {path_, fullArguments(arguments), ChildProcess::Stream::kNullDevice, ChildProcess::Stream::kPipe, environment_},
      kErrorLimit);
  return Outcome{finished.status, std::move(finished.text)};
}

Systemctl::Captured Systemctl::capture(const std::vector<std::string>& arguments) const {
  Finished finished = runReadingPipe(
      {path_, fullArguments(arguments), ChildProcess::Stream::kPipe, ChildProcess::Stream::kInherit, environment_},
      kCaptureLimit);
  return Captured{finished.status, std::move(finished.text)};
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
