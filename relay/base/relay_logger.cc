#include "relay/base/relay_logger.h"

namespace mosslark::relay {

Logger& relayLogger() {
  static Logger logger("io.caskwheel.mosslark.relay", "server");
  return logger;
}

}  // namespace mosslark::relay
