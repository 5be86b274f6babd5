#include "relay/update/update_offer.h"

#include "platform/version_text.h"
#include "relay/update/version_triple.h"
#include "wire/protocol.h"
#include "wire/reply.h"

namespace mosslark::relay {

std::optional<std::string> updateOfferRefusal(const wire::Handshake& handshake, bool relayHasToken,
                                              const std::string& currentVersion) {
  if (!relayHasToken) return std::string(wire::reason::kUpdateRequiresToken);
  const std::string malformed(wire::reason::kMalformedUpdate);
  if (!handshake.version || !isNumericOrDotText(*handshake.version)) return malformed;
  if (!handshake.size || *handshake.size < 1 || static_cast<uint64_t>(*handshake.size) > wire::kLargestUpdateBytes) {
    return malformed;
  }
  if (!handshake.sha256) return malformed;
  if (versionTriple(*handshake.version) <= versionTriple(currentVersion)) {
    return wire::reason::downgradeRefused(currentVersion, *handshake.version);
  }
  return std::nullopt;
}

}  // namespace mosslark::relay
