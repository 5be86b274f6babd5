#include "relay/update/update_offer.h"

#include "platform/version_text.h"
#include "relay/update/version_triple.h"

namespace mosslark::relay {

std::optional<std::string> updateOfferRefusal(const Handshake& handshake, bool relayHasToken,
                                              const std::string& currentVersion) {
  if (!relayHasToken) return "update requires a relay started with --token";
  if (!handshake.version || !isNumericOrDotText(*handshake.version)) return "malformed update";
  if (!handshake.size || *handshake.size < 1 || *handshake.size > kLargestUpdate) return "malformed update";
  if (!handshake.sha256) return "malformed update";
  if (versionTriple(*handshake.version) <= versionTriple(currentVersion)) {
    return "downgrade refused (running " + currentVersion + ", offered " + *handshake.version + ")";
  }
  return std::nullopt;
}

}  // namespace mosslark::relay
