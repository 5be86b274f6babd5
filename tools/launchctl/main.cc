#include <csignal>
#include <string>
#include <vector>

#include "tools/launchctl/launchctl_tool.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return mosslark::launchctl::runLaunchctlTool(arguments);
}
