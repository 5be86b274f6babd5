// The last step of a self-update: the staged build is renamed over the
// executable and the process re-executes it in place, on the port it was
// listening on. Runs on the update connection's thread; other threads go on
// until the image is replaced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace mosslark::relay {

// Renames `stagingPath` over `executablePath`, logs, sends the success line,
// closes the socket and restarts. Returns only when the rename failed, after
// removing the staged file and sending "could not install update".
void installAndRestart(const std::string& stagingPath, const std::string& executablePath,
                       const std::string& currentVersion, const std::string& offeredVersion, UniqueFd socket,
                       uint16_t boundPort);

// Stops and reaps the streams' log tools, then re-executes `executablePath`
// with the arguments the relay was started with, rebuilt by restartArguments.
// Never returns: when execv fails the process exits with status 0.
[[noreturn]] void restartInPlace(const std::string& executablePath, uint16_t port);

// The new argument vector: `executablePath`, then every start argument after
// the first except "--version-override" and "--port" with the argument after
// each, then "--port" and `port` in decimal.
std::vector<std::string> restartArguments(const std::string& executablePath,
                                          const std::vector<std::string>& startArguments, uint16_t port);

}  // namespace mosslark::relay
