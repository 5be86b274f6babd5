#include "relay/catalog/serve_app_catalog.h"

#include "platform/socket.h"
#include "relay/catalog/catalog.h"
#include "relay/catalog/proc_app_source.h"
#include "relay/catalog/render_icon_png.h"
#include "relay/server/relay_logger.h"
#include "relay/server/reply.h"

namespace mosslark::relay {

void serveAppCatalog(UniqueFd socket) {
  ProcAppSource source = ProcAppSource::forRelayUser();
  serveAppCatalog(std::move(socket), source);
}

void serveAppCatalog(UniqueFd socket, RunningAppSource& source) {
  // The whole catalog, every icon included, is ready before the first byte goes out.
  Catalog catalog = buildCatalog(source.runningApplications(), renderIconPNG);

  if (!writeAll(socket.get(), kCommandAcceptedLine)) {
    shutdownAndClose(std::move(socket));
    return;
  }
  if (std::optional<std::string> json = catalogJson(catalog)) {
    json->push_back('\n');
    writeAll(socket.get(), *json);  // a client that has gone changes nothing below
  }
  shutdownAndClose(std::move(socket));
  relayLogger().info("served app catalog (" + std::to_string(catalog.apps.size()) + " apps)");
}

}  // namespace mosslark::relay
