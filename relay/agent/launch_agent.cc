#include "relay/agent/launch_agent.h"

#include "relay/main/fatal_exit.h"

namespace mosslark::relay {

void installLaunchAgent(uint16_t, const std::optional<std::string>&) { fatalExit("install is not available yet"); }
void uninstallLaunchAgent() { fatalExit("uninstall is not available yet"); }
void reportLaunchAgentStatus() { fatalExit("status is not available yet"); }

}  // namespace mosslark::relay
