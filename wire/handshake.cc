#include "wire/handshake.h"

#include <nlohmann/json.hpp>

#include "wire/protocol.h"

namespace mosslark::wire {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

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

OrderedJson startHandshake(const std::optional<std::string>& token) {
  OrderedJson line;
  line["v"] = kProtocolVersion;
  if (token) line["token"] = *token;
  return line;
}

std::string finishHandshake(const OrderedJson& line) {
  return line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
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

std::string encodeStreamHandshake(const std::optional<std::string>& token, std::string_view level) {
  OrderedJson line = startHandshake(token);
  line["level"] = level;
  return finishHandshake(line);
}

std::string encodeAppsHandshake(const std::optional<std::string>& token) {
  OrderedJson line = startHandshake(token);
  line["cmd"] = "apps";
  return finishHandshake(line);
}

std::string encodeUpdateHandshake(const std::optional<std::string>& token, std::string_view version, uint64_t size,
                                  std::string_view sha256Hex) {
  OrderedJson line = startHandshake(token);
  line["cmd"] = "update";
  line["version"] = version;
  line["size"] = size;
  line["sha256"] = sha256Hex;
  return finishHandshake(line);
}

}  // namespace mosslark::wire
