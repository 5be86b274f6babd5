// serveAppCatalog: answers the "apps" command with the running regular apps:
// the ok line, one compact JSON catalog line, then the end of the stream, and
// the log line "served app catalog (N apps)". Nothing is cached: every call
// takes a fresh snapshot and renders every icon again. Runs on its
// connection's thread; several calls may run at once and share nothing.
#pragma once

#include "platform/unique_fd.h"
#include "relay/catalog/running_app_source.h"

namespace mosslark::relay {

// Owns `socket` and closes it before returning. Lists the relay user's apps.
void serveAppCatalog(UniqueFd socket);

// The same with the apps of `source`.
void serveAppCatalog(UniqueFd socket, RunningAppSource& source);

}  // namespace mosslark::relay
