// Writing the files the client produces (icons, the catalog page): created or
// truncated, mode 0644 before the umask, every byte written. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace mosslark::client {

// Writes `bytes` to `name` relative to the directory `directoryFd` (AT_FDCWD
// for the working directory). With `noFollow`, a symbolic link at the name is
// refused rather than written through. On failure, the system's text for it.
Result<void, std::string> writeOutputFile(int directoryFd, const std::string& name, std::string_view bytes,
                                           bool noFollow);

}  // namespace mosslark::client
