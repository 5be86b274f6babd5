#include "relay/agent/launch_agent.h"

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

#include "platform/private_file.h"
#include "platform/system_error.h"
#include "relay/agent/agent_location.h"
#include "relay/agent/agent_property_list.h"
#include "relay/agent/run_launchctl.h"
#include "relay/base/fatal_exit.h"
#include "relay/base/process_arguments.h"

namespace mosslark::relay {

namespace {

void printText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void failToWrite(const std::string& plistPath, const std::string& description) {
  fatalExit("could not write " + plistPath + ": " + description);
}

std::string parentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

void installLaunchAgent(uint16_t port, const std::optional<std::string>& token) {
  const std::string plistPath = agentPlistPath();
  std::optional<std::string> xml = agentPropertyListXml(agentProgramArguments(executablePath(), port, token));
  if (!xml) failToWrite(plistPath, "the property list could not be serialised");
  if (!userHomeDirectory()) failToWrite(plistPath, "the user has no home directory");

  std::error_code error;
  std::filesystem::create_directories(parentOf(plistPath), error);
  if (error) failToWrite(plistPath, errorText(error.value()));
  if (Result<void> written = replaceFilePrivately(plistPath, *xml); !written) {
    failToWrite(plistPath, written.error().description());
  }

  // Unload whatever runs under the label; nothing loaded is fine.
  runLaunchctl({"bootout", launchctlServiceTarget()});
  if (runLaunchctl({"bootstrap", launchctlDomainTarget(), plistPath}) != 0) {
    fatalExit("launchctl bootstrap failed — plist left at " + plistPath);
  }

  std::string report = "mosslark-relay installed as a LaunchAgent (runs while you're logged in), port " +
                       std::to_string(port) + (token ? "" : ", NO AUTH") + ".\n";
  report += "  plist: " + plistPath + (token ? "  (contains the token; permissions 0600)" : "") + "\n";
  report += "A firewall (ufw, firewalld, nftables) may need to allow TCP port " + std::to_string(port) + ".\n";
  report += "Remove with: mosslark-relay uninstall\n";
  printText(report);
}

void uninstallLaunchAgent() {
  runLaunchctl({"bootout", launchctlServiceTarget()});
  if (userHomeDirectory()) {
    std::error_code ignored;
    std::filesystem::remove(agentPlistPath(), ignored);
  }
  printText("mosslark-relay LaunchAgent removed.\n");
}

void reportLaunchAgentStatus() {
  const std::string plistPath = agentPlistPath();
  struct stat info {};
  // Existence as the service manager would see it: a link is followed.
  const bool plistExists = userHomeDirectory() && ::stat(plistPath.c_str(), &info) == 0;
  const bool running = runLaunchctl({"print", launchctlServiceTarget()}) == 0;
  std::string line;
  if (plistExists && running) {
    line = "running — LaunchAgent " + std::string(kAgentLabel) + ", plist at " + plistPath;
  } else if (plistExists) {
    line = "installed but not running — plist at " + plistPath;
  } else if (running) {
    line = "running, but no plist at " + plistPath + " (started another way?)";
  } else {
    line = "not installed";
  }
  printText(line + "\n");
}

}  // namespace mosslark::relay
