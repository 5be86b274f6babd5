#include "relay/agent/run_launchctl.h"

#include <sys/wait.h>

#include "platform/build_config.h"
#include "platform/child_process.h"

namespace mosslark::relay {

int32_t runLaunchctl(const std::vector<std::string>& arguments) {
  ChildProcess::Options options;
  options.path = build::kLaunchctlToolPath;
  options.arguments = arguments;
  options.standardOutput = ChildProcess::Output::kNullDevice;
  options.standardError = ChildProcess::Output::kNullDevice;
  auto child = ChildProcess::spawn(options);
  if (!child) return -1;
  int status = child.value().wait();
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

}  // namespace mosslark::relay
