#include "relay/server/handshake.h"

#include <array>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/io.h"
#include "platform/socket.h"

namespace mosslark::relay {

std::optional<std::string> readHandshakeLine(int socket, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::seconds kPerRead{kHandshakeTimeoutSeconds};
  std::string line;
  bool shortened = false;
  while (line.size() < kHandshakeLimit) {
    // Within the last stretch before the deadline, a read waits only as long
    // as is left: a client sending a byte now and then cannot stretch the
    // handshake past it.
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (left < kPerRead) shortened = setReceiveTimeout(socket, left) || shortened;
    }
    char byte;
    ssize_t n = readSome(socket, &byte, 1);
    if (n <= 0) return std::nullopt;
    if (byte != '\n') {
      line.push_back(byte);
      continue;
    }
    // The command that follows keeps the connection's usual receive timeout.
    if (shortened) setReceiveTimeout(socket, kHandshakeTimeoutSeconds);
    return line;
  }
  return std::nullopt;
}

namespace {

using Json = nlohmann::json;

// Reads member `key` into `out`; false when it has the wrong type.
bool readString(const Json& object, const char* key, std::optional<std::string>& out) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get_ref<const std::string&>();
  return true;
}

bool readInteger(const Json& object, const char* key, std::optional<int64_t>& out) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (found->is_number_integer() && !found->is_number_unsigned()) {
    out = found->get<int64_t>();
    return true;
  }
  if (found->is_number_unsigned()) {
    uint64_t value = found->get<uint64_t>();
    if (value > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(value);
    return true;
  }
  return false;
}

}  // namespace

std::optional<Handshake> decodeHandshake(std::string_view line) {
  Json object = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  Handshake handshake;
  bool wellTyped = readInteger(object, "v", handshake.v) && readString(object, "token", handshake.token) &&
                   readString(object, "level", handshake.level) && readString(object, "cmd", handshake.cmd) &&
                   readString(object, "version", handshake.version) && readInteger(object, "size", handshake.size) &&
                   readString(object, "sha256", handshake.sha256);
  if (!wellTyped) return std::nullopt;
  return handshake;
}

bool tokensMatch(std::string_view offered, std::string_view expected) {
  if (offered.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < offered.size(); ++i) {
    difference |= static_cast<unsigned char>(offered[i] ^ expected[i]);
  }
  // Keep the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char result = difference;
  return result == 0;
}

std::string selectLevel(const std::optional<std::string>& level) {
  static constexpr std::array<std::string_view, 3> kAllowedLevels = {"default", "info", "debug"};
  if (level) {
    for (std::string_view allowed : kAllowedLevels) {
      if (*level == allowed) return std::string(allowed);
    }
  }
  return "default";
}

}  // namespace mosslark::relay
