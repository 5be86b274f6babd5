// The client's two outputs: results on standard output, messages (prefixed
// "mosslark-client: ") on standard error. Writes are whole and unbuffered, so
// a stream's lines appear as they arrive. Stateless; thread-safe.
#pragma once

#include <string_view>

namespace mosslark::client {

// Writes `text` to standard output; false when it has gone (a closed pipe).
bool printOutput(std::string_view text);

// Writes "mosslark-client: " and `message` and a line feed to standard error.
void printMessage(std::string_view message);

// Writes `text` to standard error as it is.
void printError(std::string_view text);

}  // namespace mosslark::client
