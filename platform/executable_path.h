// Paths of a program's own executable file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mosslark {

// The path a program was started by (its first argument), made absolute
// against the current working directory and with symbolic links resolved. No
// search along PATH and no check that the file exists: a part of the path that
// cannot be resolved stays as it is (lexically cleaned of "." and "..").
std::string resolveStartPath(std::string_view firstArgument);

// The running executable's path, from /proc/self/exe; none when it cannot be
// read. When the file has been removed or replaced since the program started
// (a package upgrade renames a new file over it), the kernel marks the link
// "PATH (deleted)": the marker is dropped, so the path still names where the
// program lives.
std::optional<std::string> runningExecutablePath();

}  // namespace mosslark
