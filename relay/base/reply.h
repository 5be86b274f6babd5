// The two operations every connection uses to answer: the complete write and
// the error reply. The reply lines themselves are the wire's (wire/reply.h).
// Stateless; safe on any thread.
#pragma once

#include <string_view>

#include "platform/unique_fd.h"

namespace mosslark::relay {

// True when every byte reached the socket; retries interrupted calls; never
// closes the socket.
bool writeAll(int socket, std::string_view bytes);

// Logs "refused connection: <reason>", writes the error line (its failure is
// ignored), shuts the socket down both ways and closes it.
void sendErrorReply(UniqueFd socket, std::string_view reason);

}  // namespace mosslark::relay
