#include "relay/catalog/serve_app_catalog.h"

#include "relay/server/reply.h"

namespace mosslark::relay {

void serveAppCatalog(UniqueFd socket) { sendErrorReply(std::move(socket), "app catalog not available yet"); }

}  // namespace mosslark::relay
