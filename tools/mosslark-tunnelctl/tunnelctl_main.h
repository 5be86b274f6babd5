// mosslark-tunnelctl: a command-line client of the tunnel daemon, for users
// and for tests. Runs its commands in order over one connection.
#pragma once

#include <string>

namespace mosslark::tunnelctl {

std::string usageText();

// Exit statuses: 0 done, 1 a command failed, 2 bad command line, 3 no daemon
// or the connection ended without a reply.
int runTunnelctl(int argc, char** argv);

}  // namespace mosslark::tunnelctl
