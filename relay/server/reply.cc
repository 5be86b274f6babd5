/*
 * Builds the one-line JSON replies and writes them to a connection. The three reply builders
 * differ only in the opening text they give to one shared helper. A refusal is logged, sent and
 * followed by closing the socket.
 */
#include "relay/server/reply.h"

#include "platform/io.h"
#include "platform/socket.h"
#include "relay/server/relay_logger.h"

namespace mosslark::relay {

namespace {
// The head must end inside an open string, because the three characters added here close it:
// errorLine("x") gives {"ok":false,"error":"x"} and a line feed.
std::string jsonLine(std::string_view head, std::string_view inserted) {
  std::string line;
  line.reserve(head.size() + inserted.size() + 3);
  line.append(head).append(inserted).append("\"}\n");
  return line;
}
}  // namespace

std::string streamAcceptedLine(std::string_view version) { return jsonLine("{\"ok\":true,\"version\":\"", version); }

std::string updateInstalledLine(std::string_view version) { return jsonLine("{\"ok\":true,\"updated\":\"", version); }

std::string errorLine(std::string_view message) { return jsonLine("{\"ok\":false,\"error\":\"", message); }

bool writeAll(int socket, std::string_view bytes) { return writeFully(socket, bytes); }

// Takes over the socket and closes it even when the write fails.
void sendErrorReply(UniqueFd socket, std::string_view message) {
  relayLogger().info("refused connection: " + std::string(message));
  writeAll(socket.get(), errorLine(message));
  shutdownAndClose(std::move(socket));
}

}  // namespace mosslark::relay
