// The checks an update's handshake passes before the go-ahead: a relay with a
// token, a version of numeric characters and dots, a size within bounds, a
// digest, and a version newer than the running one. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wire/handshake.h"

namespace mosslark::relay {

// The refusal message for the first check that fails, in order; none when the
// offer may go ahead.
std::optional<std::string> updateOfferRefusal(const wire::Handshake& handshake, bool relayHasToken,
                                              const std::string& currentVersion);

}  // namespace mosslark::relay
