// Catalog and CatalogApp: the reply to the "apps" command, the running
// regular apps with their icons, and how it is built and written as one
// compact JSON line. Plain values; the functions keep no state and may run on
// several threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/catalog/running_app_source.h"

namespace mosslark::relay {

// One listed app; members in the order they are written.
struct CatalogApp {
  std::string bundleId;                    // never empty
  std::string name;                        // the localized name, else the bundle ID
  std::optional<std::string> processName;  // the executable's file name
  std::optional<std::string> icon;         // Base64 of a 64 x 64 RGBA PNG
};

struct Catalog {
  std::vector<CatalogApp> apps;  // in the source's order; no sorting, no limit
};

// Draws an icon file as PNG bytes; none on any failure.
using IconRenderer = std::function<std::optional<std::string>(const std::string& iconPath)>;

// Regular apps with a non-empty bundle ID, in the source's order. An icon
// that fails to render leaves "icon" out and keeps the app.
Catalog buildCatalog(const std::vector<RunningApp>& running, const IconRenderer& render);

// `{"apps":[...]}`: compact, members in order, absent members left out, "/"
// written plainly; bytes that are not UTF-8 become U+FFFD. None when the JSON
// could not be built.
std::optional<std::string> catalogJson(const Catalog& catalog);

}  // namespace mosslark::relay
