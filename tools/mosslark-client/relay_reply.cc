#include "tools/mosslark-client/relay_reply.h"

#include <nlohmann/json.hpp>

#include "tools/mosslark-client/terminal_text.h"

namespace mosslark::client {

std::optional<RelayReply> parseRelayReply(std::string_view line) {
  nlohmann::json parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  auto ok = parsed.find("ok");
  if (ok == parsed.end() || !ok->is_boolean()) return std::nullopt;
  RelayReply reply;
  reply.ok = ok->get<bool>();
  if (!reply.ok) {
    auto error = parsed.find("error");
    if (error == parsed.end() || !error->is_string()) return std::nullopt;
    reply.error = error->get<std::string>();
    return reply;
  }
  if (auto version = parsed.find("version"); version != parsed.end() && version->is_string()) {
    reply.version = version->get<std::string>();
  }
  if (auto updated = parsed.find("updated"); updated != parsed.end() && updated->is_string()) {
    reply.updated = updated->get<std::string>();
  }
  return reply;
}

std::string hintFor(std::string_view relayError) {
  struct Hint {
    std::string_view error;
    std::string_view hint;
  };
  static constexpr Hint kHints[] = {
      {"invalid token", "check the token (--token-file, MOSSLARK_TOKEN or the prompt) against the relay's --token"},
      {"handshake timeout", "the request did not arrive as one line in time; is something else on that port?"},
      {"malformed handshake", "the request was not understood; is something else on that port?"},
      {"unsupported protocol version", "the relay speaks another protocol version; update the client or the relay"},
      {"unknown command", "the relay does not know this command; it may be older than this client"},
      {"log stream failed to launch", "the relay's machine could not start its log tool (/usr/bin/log)"},
      {"update requires a relay started with --token", "a relay started with --no-auth takes no updates"},
      {"malformed update", "the version must be numbers separated by dots and the file 1 byte to 64 MiB"},
      {"update transfer interrupted", "the connection broke during the transfer; try again"},
      {"sha256 mismatch", "the bytes changed on the way; try again"},
      {"could not stage update", "the relay cannot write beside its executable"},
      {"signature rejected",
       "the build must pass codesign --verify --strict and be signed by the same team as the installed relay"},
      {"could not install update", "the relay could not replace its executable; it keeps running the old one"},
  };
  for (const Hint& hint : kHints) {
    if (relayError == hint.error) return std::string(hint.hint);
  }
  if (relayError.rfind("downgrade refused", 0) == 0) return "offer a version greater than the running one";
  return std::string();
}

std::string describeRelayError(std::string_view relayError) {
  std::string text = "the relay answered: " + visibleText(relayError) + "\n";
  std::string hint = hintFor(relayError);
  if (!hint.empty()) text += "hint: " + hint + "\n";
  return text;
}

}  // namespace mosslark::client
