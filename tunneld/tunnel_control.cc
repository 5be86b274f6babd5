#include "tunneld/tunnel_control.h"

namespace mosslark::tunneld {

std::string tunnelUpText(int32_t pid, int64_t port) {
  return "tunnel up (pid " + std::to_string(pid) + ") on :" + std::to_string(port);
}

}  // namespace mosslark::tunneld
