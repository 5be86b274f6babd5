// Reading files that other programs or users control (desktop entries, icon
// files, /proc entries): only regular files, never blocking on a FIFO or a
// device, never more than a fixed number of bytes. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace mosslark::relay {

// The whole file, or none when it is missing, unreadable, not a regular file
// or longer than `limit` bytes.
std::optional<std::string> readBoundedFile(const std::string& path, size_t limit);

// The same, and the status (fstat) of the very file that was read.
std::optional<std::string> readBoundedFile(const std::string& path, size_t limit, struct stat& status);

// At most the first `limit` bytes of a regular file (for /proc entries, whose
// size is not known in advance); none when it cannot be read at all.
std::optional<std::string> readFilePrefix(const std::string& path, size_t limit);

// True when `path` names a regular file (symbolic links followed).
bool isRegularFile(const std::string& path);

}  // namespace mosslark::relay
