// streamLog: the relay's main service. Confirms the stream, runs the log tool
// at the chosen level and copies its standard output to the client unchanged
// until either side ends.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace mosslark::relay {

// Owns `socket` and closes it before returning.
void streamLog(UniqueFd socket, const std::string& level, const std::string& currentVersion);

}  // namespace mosslark::relay
