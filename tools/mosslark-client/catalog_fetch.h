// Fetching a relay's app catalog: the "apps" handshake, the relay's go-ahead
// and the catalog line, parsed. Shared by the terminal client and the MCP
// server. Blocks its thread until the relay has answered or given up.
#pragma once

#include <optional>
#include <string>

#include "tools/mosslark-client/app_catalog.h"
#include "tools/mosslark-client/relay_address.h"
#include "tools/mosslark-client/relay_greeting.h"

namespace mosslark::client {

struct CatalogFetch {
  enum class Status {
    kFetched,       // `catalog` and `line` hold the relay's catalog
    kUnaccepted,    // the greeting was not accepted; `greeting` says why
    kNoCatalog,     // accepted, but the relay sent no catalog line
    kTooLarge,      // the catalog line is longer than any catalog should be
    kLost,          // the connection failed while the catalog was read
    kUnreadable,    // the line is not a catalog; `detail` says why
  };
  Status status = Status::kLost;
  Greeting greeting;
  AppCatalog catalog;
  std::string line;    // the catalog line as it came
  std::string detail;  // for the user, when not fetched
};

CatalogFetch fetchAppCatalog(const RelayAddress& address, const std::optional<std::string>& token);

}  // namespace mosslark::client
