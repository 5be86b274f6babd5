// SHA-256 (OpenSSL EVP) of a byte buffer as 64 lowercase hexadecimal digits.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mosslark::client {

std::string sha256Hex(std::string_view bytes);

}  // namespace mosslark::client
