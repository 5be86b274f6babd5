// Handshake: the first line of every relay connection. The relay decodes it;
// clients encode it. Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mosslark::wire {

// Every member is optional; JSON null counts as absent; unknown keys are ignored.
struct Handshake {
  std::optional<int64_t> v;
  std::optional<std::string> token;
  std::optional<std::string> level;
  std::optional<std::string> cmd;
  std::optional<std::string> version;
  std::optional<int64_t> size;
  std::optional<std::string> sha256;
};

// Decodes one JSON object (RFC 8259, UTF-8; whitespace around it allowed).
// None when the text is not such an object or a member has the wrong type:
// integers must be JSON integers (no fraction or exponent) within signed 64
// bits. When a key repeats, its last value counts.
std::optional<Handshake> decodeHandshake(std::string_view line);

// The lines a client sends, each one compact JSON object ended by a line
// feed: the protocol version, the token when there is one, then the
// command's members. Texts that are not valid UTF-8 (a token file in another
// encoding) go with U+FFFD in their place rather than failing.
std::string encodeStreamHandshake(const std::optional<std::string>& token, std::string_view level);
std::string encodeAppsHandshake(const std::optional<std::string>& token);
std::string encodeUpdateHandshake(const std::optional<std::string>& token, std::string_view version, uint64_t size,
                                  std::string_view sha256Hex);

}  // namespace mosslark::wire
