// The relay's reply lines: {"ok":true,...} or {"ok":false,"error":"..."}, and
// the hints the client shows beside an error. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mosslark::client {

struct RelayReply {
  bool ok = false;
  std::string error;                   // when not ok
  std::optional<std::string> version;  // the stream's accepted line
  std::optional<std::string> updated;  // the update's success line
};

// None when the line is not a JSON object with a boolean "ok" (and, when it
// is false, a text "error"): then whatever answered is not a relay.
std::optional<RelayReply> parseRelayReply(std::string_view line);

// A suggestion for an error message of the relay, or the empty text.
std::string hintFor(std::string_view relayError);

// The lines to show for an error of the relay: the message as it came (control
// characters made visible), then the hint when there is one.
std::string describeRelayError(std::string_view relayError);

}  // namespace mosslark::client
