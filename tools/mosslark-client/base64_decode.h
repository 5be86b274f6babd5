// Standard Base64 (RFC 4648 alphabet, "=" padding) decoding, strict: no line
// breaks, spaces or other characters. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mosslark::client {

// The bytes, or none when `text` is not well-formed Base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace mosslark::client
