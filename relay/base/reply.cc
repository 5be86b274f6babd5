#include "relay/base/reply.h"

#include <string>

#include "platform/io.h"
#include "platform/socket.h"
#include "relay/base/relay_logger.h"
#include "wire/reply.h"

namespace mosslark::relay {

bool writeAll(int socket, std::string_view bytes) { return writeFully(socket, bytes).ok(); }

void sendErrorReply(UniqueFd socket, std::string_view reason) {
  relayLogger().info("refused connection: " + std::string(reason));
  writeAll(socket.get(), wire::errorLine(reason));
  shutdownAndClose(std::move(socket));
}

}  // namespace mosslark::relay
