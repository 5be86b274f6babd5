#include "relay/update/serve_update.h"

#include "relay/server/reply.h"

namespace mosslark::relay {

void serveUpdate(UniqueFd socket, const Handshake&, bool, const std::string&, uint16_t) {
  sendErrorReply(std::move(socket), "update not available yet");
}

}  // namespace mosslark::relay
