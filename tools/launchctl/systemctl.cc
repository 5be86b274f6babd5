#include "tools/launchctl/systemctl.h"

#include <cstdlib>

#include "platform/child_process.h"
#include "platform/io.h"

#ifndef LAUNCHCTL_SYSTEMCTL_PATH
#error "LAUNCHCTL_SYSTEMCTL_PATH must name the systemctl executable"
#endif

namespace mosslark::launchctl {

namespace {

constexpr size_t kCaptureLimit = 1 << 20;

int exitStatusOf(ChildProcess& child) {
  return ChildProcess::exitStatus(child.wait()).value_or(-1);
}

}  // namespace

std::string systemctlPath() {
  const char* overridden = std::getenv("MOSSLARK_SYSTEMCTL");
  if (overridden != nullptr && overridden[0] != '\0') return overridden;
  return LAUNCHCTL_SYSTEMCTL_PATH;
}

Systemctl::Systemctl(std::string path, const TargetUser& user) : path_(std::move(path)) {
  managerOptions_.push_back("--user");
  if (!user.isCaller) managerOptions_.push_back("--machine=" + user.name + "@.host");
}

std::vector<std::string> Systemctl::fullArguments(const std::vector<std::string>& arguments) const {
  std::vector<std::string> full = managerOptions_;
  full.insert(full.end(), arguments.begin(), arguments.end());
  return full;
}

int Systemctl::run(const std::vector<std::string>& arguments) const {
  auto child = ChildProcess::spawn({path_, fullArguments(arguments)});
  if (!child) return -1;
  return exitStatusOf(child.value());
}

Systemctl::Captured Systemctl::capture(const std::vector<std::string>& arguments) const {
  Captured captured;
  ChildProcess::Options options{path_, fullArguments(arguments)};
  options.standardOutput = ChildProcess::Output::kPipe;
  auto child = ChildProcess::spawn(options);
  if (!child) return captured;
  UniqueFd output = child.value().takeStandardOutput();
  char chunk[8192];
  while (true) {
    ssize_t n = readSome(output.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    // Past the limit the rest is read and dropped, so the child never blocks.
    if (captured.output.size() < kCaptureLimit) captured.output.append(chunk, static_cast<size_t>(n));
  }
  output.reset();
  captured.status = exitStatusOf(child.value());
  return captured;
}

std::string Systemctl::describe(const std::vector<std::string>& arguments) const {
  std::string text = "systemctl";
  for (const std::string& argument : fullArguments(arguments)) text += " " + argument;
  return text;
}

}  // namespace mosslark::launchctl
