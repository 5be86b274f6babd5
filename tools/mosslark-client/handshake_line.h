// The first line the client sends on every connection: one compact JSON object
// with the protocol version, the token when there is one, and the command's
// members, ended by a line feed. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mosslark::client {

// The relay reads at most 4095 bytes before the line feed.
inline constexpr size_t kHandshakeLimit = 4095;

std::string streamHandshake(const std::optional<std::string>& token, const std::string& level);
std::string appsHandshake(const std::optional<std::string>& token);
std::string updateHandshake(const std::optional<std::string>& token, const std::string& version, uint64_t size,
                            const std::string& sha256Hex);

}  // namespace mosslark::client
