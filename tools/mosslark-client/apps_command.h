// `mosslark-client apps`: the relay's catalog of running apps as a table (or
// the raw line with --json), with the icons written as PNG files (--icons DIR)
// and as one HTML page (--html FILE). Runs on the main thread.
#pragma once

#include <optional>
#include <string>

#include "tools/mosslark-client/command_line.h"

namespace mosslark::client {

// Its exit status.
int runApps(const RelayAddress& address, const std::optional<std::string>& token, const AppsOptions& options);

}  // namespace mosslark::client
