// SHA-256 (OpenSSL EVP) of a byte buffer as 64 lowercase hexadecimal digits.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mosslark {

// Empty only when the digest cannot be computed at all.
std::string sha256Hex(std::string_view bytes);

}  // namespace mosslark
