// Handshake: the first line of every relay connection, and how it is read,
// decoded and its token compared. Stateless; safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mosslark::relay {

inline constexpr int64_t kProtocolVersion = 1;
inline constexpr size_t kHandshakeLimit = 4096;  // bytes buffered without a line feed: failure
inline constexpr int kHandshakeTimeoutSeconds = 5;           // per read
inline constexpr std::chrono::seconds kHandshakeDeadline{10};  // whole handshake, from accept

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

// Reads one byte at a time up to the first line feed (which is consumed and
// not returned), so nothing after it is taken from the socket. None on end of
// stream, a read error or timeout, 4096 bytes without a line feed, or when
// `deadline` passes first (no read waits beyond it, whatever the socket's own
// receive timeout).
std::optional<std::string> readHandshakeLine(
    int socket, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Decodes one JSON object (RFC 8259, UTF-8; whitespace around it allowed).
// None when the text is not such an object or a member has the wrong type:
// integers must be JSON integers (no fraction or exponent) within signed 64
// bits. When a key repeats, its last value counts.
std::optional<Handshake> decodeHandshake(std::string_view line);

// Byte-for-byte equality that visits every byte of equally long texts, so its
// time does not tell where they differ.
bool tokensMatch(std::string_view offered, std::string_view expected);

// The stream level: `level` when it is exactly "default", "info" or "debug",
// otherwise "default".
std::string selectLevel(const std::optional<std::string>& level);

}  // namespace mosslark::relay
