// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
// Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mosslark::relay {

std::string base64Encode(std::string_view bytes);

}  // namespace mosslark::relay
