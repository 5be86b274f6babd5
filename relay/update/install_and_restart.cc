#include "relay/update/install_and_restart.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdio.h>
#include <unistd.h>

#include "platform/socket.h"
#include "relay/base/process_arguments.h"
#include "relay/base/relay_logger.h"
#include "relay/base/reply.h"
#include "relay/base/stream_children.h"
#include "wire/reply.h"

namespace mosslark::relay {

std::vector<std::string> restartArguments(const std::string& executablePath,
                                          const std::vector<std::string>& startArguments, uint16_t port) {
  std::vector<std::string> arguments{executablePath};
  for (size_t i = 1; i < startArguments.size(); ++i) {
    const std::string& argument = startArguments[i];
    if (argument == "--version-override" || argument == "--port") {
      ++i;  // and its value, whatever it is
      continue;
    }
    arguments.push_back(argument);
  }
  arguments.push_back("--port");
  arguments.push_back(std::to_string(port));
  return arguments;
}

void restartInPlace(const std::string& executablePath, uint16_t port) {
  // The private copy of the arguments: the visible one has its token blanked.
  std::vector<std::string> arguments = restartArguments(executablePath, startArguments(), port);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The new image could not reap the log tools of the streams this one runs:
  // they go first, so that none is left behind as a zombie.
  stopStreamChildrenForRestart();
  std::fflush(nullptr);
  ::execv(executablePath.c_str(), argv.data());
  // The new build is in place; a service manager that keeps the relay alive
  // starts it again. Other threads are still running, so no exit handlers.
  ::_exit(0);
}

void installAndRestart(const std::string& stagingPath, const std::string& executablePath,
                       const std::string& currentVersion, const std::string& offeredVersion, UniqueFd socket,
                       uint16_t boundPort) {
  if (::rename(stagingPath.c_str(), executablePath.c_str()) != 0) {
    ::unlink(stagingPath.c_str());
    return sendErrorReply(std::move(socket), wire::reason::kCouldNotInstallUpdate);
  }
  relayLogger().info("updated " + currentVersion + " \u2192 " + offeredVersion + ", restarting in place");
  writeAll(socket.get(), wire::updateInstalledLine(offeredVersion));
  shutdownAndClose(std::move(socket));
  restartInPlace(executablePath, boundPort);
}

}  // namespace mosslark::relay
