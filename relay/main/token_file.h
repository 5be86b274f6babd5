// The relay's token read from a file named by the environment variable
// MOSSLARK_TOKEN_FILE, so that a service never carries it on a command line
// (where every user could read it). `serve` uses it when neither --token nor
// --no-auth is given. Safe on any thread.
#pragma once

#include <optional>
#include <string>

#include "relay/main/command_line.h"

namespace mosslark::relay {

inline constexpr const char* kTokenFileVariable = "MOSSLARK_TOKEN_FILE";

// The path named by MOSSLARK_TOKEN_FILE; none when it is unset or empty.
std::optional<std::string> tokenFileFromEnvironment();

// The token in the regular file at `path`: its content without one trailing
// line ending ("\n" or "\r\n"). An error naming the file when it cannot be
// read, is empty, is longer than a handshake allows, or holds more than one
// line.
Result<std::string, CommandLineError> readTokenFile(const std::string& path);

}  // namespace mosslark::relay
