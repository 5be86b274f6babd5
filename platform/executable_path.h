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

// The running executable, from /proc/self/exe; none when it cannot be read.
std::optional<std::string> runningExecutablePath();

}  // namespace mosslark
