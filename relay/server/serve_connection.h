// serveConnection: runs one accepted connection on its own thread: reads and
// checks the handshake, then hands the socket to the command it names.
#pragma once

#include "relay/server/relay_server.h"

namespace mosslark::relay {

// Returns once the connection is finished and its socket closed.
void serveConnection(ConnectionContext context);

}  // namespace mosslark::relay
