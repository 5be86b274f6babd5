// The relay's one way of ending itself on a start-up or command-line failure.
#pragma once

#include <string_view>

namespace mosslark::relay {

// Writes `message` and a line feed to standard error and ends the process with
// status 1. Safe to call from any thread.
[[noreturn]] void fatalExit(std::string_view message);

}  // namespace mosslark::relay
