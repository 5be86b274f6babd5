// `mosslark-client update`: pushes a signed relay build to a running relay
// (digest, handshake, the bytes with a progress bar) and reports the relay's
// answer: the installed version, or its error. Runs on the main thread.
#pragma once

#include <optional>
#include <string>

#include "tools/mosslark-client/command_line.h"

namespace mosslark::client {

// Its exit status: 0 only when the relay confirmed the installation.
int runUpdate(const RelayAddress& address, const std::optional<std::string>& token, const UpdateOptions& options);

}  // namespace mosslark::client
