// relayLogger: the relay's one log, subsystem "io.caskwheel.mosslark.relay",
// category "server". Created on first use (thread-safe); shared by all threads.
#pragma once

#include "platform/logger.h"

namespace mosslark::relay {

Logger& relayLogger();

}  // namespace mosslark::relay
