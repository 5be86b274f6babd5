// serveUpdate: receives, checks, installs and restarts into a newer signed build.
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"
#include "wire/handshake.h"

namespace mosslark::relay {

// Owns `socket` and closes it before returning; on success it does not return
// (the process image is replaced).
void serveUpdate(UniqueFd socket, const wire::Handshake& handshake, bool relayHasToken, const std::string& currentVersion,
                 uint16_t boundPort);

}  // namespace mosslark::relay
