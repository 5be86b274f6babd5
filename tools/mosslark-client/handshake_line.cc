#include "tools/mosslark-client/handshake_line.h"

#include <nlohmann/json.hpp>

namespace mosslark::client {

namespace {

using Json = nlohmann::ordered_json;

Json start(const std::optional<std::string>& token) {
  Json line;
  line["v"] = 1;
  if (token) line["token"] = *token;
  return line;
}

// Texts that are not valid UTF-8 (a token file in another encoding) are sent
// with U+FFFD in their place rather than failing.
std::string finish(const Json& line) { return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

std::string streamHandshake(const std::optional<std::string>& token, const std::string& level) {
  Json line = start(token);
  line["level"] = level;
  return finish(line);
}

std::string appsHandshake(const std::optional<std::string>& token) {
  Json line = start(token);
  line["cmd"] = "apps";
  return finish(line);
}

std::string updateHandshake(const std::optional<std::string>& token, const std::string& version, uint64_t size,
                            const std::string& sha256Hex) {
  Json line = start(token);
  line["cmd"] = "update";
  line["version"] = version;
  line["size"] = size;
  line["sha256"] = sha256Hex;
  return finish(line);
}

}  // namespace mosslark::client
