// serveAppCatalog: answers the "apps" command with the running regular apps.
#pragma once

#include "platform/unique_fd.h"

namespace mosslark::relay {

// Owns `socket` and closes it before returning.
void serveAppCatalog(UniqueFd socket);

}  // namespace mosslark::relay
