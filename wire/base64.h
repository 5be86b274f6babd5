// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), as the
// catalog carries its icons. The decoder is strict: no line breaks, spaces or
// other characters. Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mosslark::wire {

std::string base64Encode(std::string_view bytes);

// The bytes, or none when `text` is not well-formed Base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace mosslark::wire
