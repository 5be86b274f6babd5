#include "relay/agent/run_launchctl.h"

#include <sys/wait.h>

#include "platform/build_config.h"
#include "platform/child_process.h"

namespace mosslark::relay {

int32_t runLaunchctl(const std::vector<std::string>& arguments) {
  Result<int> waited = ChildProcess::runQuietly(build::kLaunchctlToolPath, arguments);
  if (!waited) return -1;
  int status = waited.value();
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

}  // namespace mosslark::relay
