#include "tools/mosslark-client/apps_command.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "tools/mosslark-client/app_catalog.h"
#include "tools/mosslark-client/catalog_page.h"
#include "tools/mosslark-client/console.h"
#include "tools/mosslark-client/exit_status.h"
#include "tools/mosslark-client/icon_file_name.h"
#include "tools/mosslark-client/output_file.h"
#include "tools/mosslark-client/png_signature.h"
#include "tools/mosslark-client/relay_greeting.h"
#include "tools/mosslark-client/terminal_text.h"
#include "wire/base64.h"
#include "wire/handshake.h"

namespace mosslark::client {

namespace {

// The relay draws every icon before its first reply line.
constexpr int kReplySeconds = 120;
constexpr int kCatalogReadSeconds = 60;
constexpr size_t kCatalogLimit = size_t{256} << 20;

// Writes every icon into `directory` (made when missing); false on a failure.
bool writeIcons(const AppCatalog& catalog, const std::string& directory) {
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    printMessage("cannot make the icon directory " + directory + ": " + errorText(errno));
    return false;
  }
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    printMessage("cannot open the icon directory " + directory + ": " + errorText(errno));
    return false;
  }
  IconFileNames names;
  size_t written = 0;
  bool allWritten = true;
  for (const CatalogEntry& app : catalog.apps) {
    if (!app.iconBase64) continue;
    std::optional<std::string> png = wire::base64Decode(*app.iconBase64);
    if (!png || !isPng(*png)) {
      printMessage("the icon of " + visibleText(app.bundleId) + " is not a Base64 PNG; skipped");
      continue;
    }
    const std::string name = names.nameFor(app.bundleId);
    if (Result<void, std::string> written = writeOutputFile(dir.get(), name, *png, /*noFollow=*/true); !written) {
      printMessage("cannot write " + directory + "/" + visibleText(name) + ": " + written.error());
      allWritten = false;
      continue;
    }
    ++written;
  }
  printMessage("wrote " + std::to_string(written) + (written == 1 ? " icon" : " icons") + " to " + directory);
  return allWritten;
}

}  // namespace

int runApps(const RelayAddress& address, const std::optional<std::string>& token, const AppsOptions& options) {
  Greeting greeting = greetRelay(address, wire::encodeAppsHandshake(token), kReplySeconds);
  if (greeting.status != Greeting::Status::kAccepted) return reportUnaccepted(greeting);
  RelayConnection& connection = *greeting.connection;
  connection.setReceiveTimeout(kCatalogReadSeconds);
  LineRead read = connection.readLine(kCatalogLimit);
  switch (read.status) {
    case LineRead::Status::kLine:
      break;
    case LineRead::Status::kEnd:
      if (!read.text.empty()) break;  // the last line without its line feed
      printMessage(address.display() + " accepted the request but sent no catalog");
      return kExitFailed;
    case LineRead::Status::kTooLong:
      printMessage("the catalog from " + address.display() + " is larger than 256 MiB; not read");
      return kExitFailed;
    case LineRead::Status::kTimedOut:
    case LineRead::Status::kFailed:
      printMessage("the connection to " + address.display() + " failed while reading the catalog" +
                   (read.text.empty() ? std::string() : ": " + read.text));
      return kExitNoConnection;
  }

  Result<AppCatalog, Failure> catalog = parseAppCatalog(read.text);
  if (!catalog) {
    printMessage("cannot read the catalog from " + address.display() + ": " + catalog.error().message);
    return kExitFailed;
  }
  if (catalog.value().skipped > 0) {
    printMessage("left out " + std::to_string(catalog.value().skipped) + " catalog entries without a bundleId");
  }
  if (options.json) {
    if (!printOutput(read.text + "\n")) return kExitFailed;
  } else if (catalog.value().apps.empty()) {
    printMessage("no desktop apps are running on " + address.display() +
                 " for the user the relay runs as: a relay sees the desktop apps of its own user "
                 "(run it as the user whose apps you want to see, e.g. with mosslark-relay install)");
  } else {
    const size_t width = terminalColumns(STDOUT_FILENO);
    if (!printOutput(catalogTable(catalog.value(), width))) return kExitFailed;
  }

  bool ok = true;
  if (options.iconsDirectory) ok = writeIcons(catalog.value(), *options.iconsDirectory) && ok;
  if (options.htmlFile) {
    std::string page = catalogPage(catalog.value(), address.display());
    Result<void, std::string> written = writeOutputFile(AT_FDCWD, *options.htmlFile, page, /*noFollow=*/false);
    if (!written) {
      printMessage("cannot write " + *options.htmlFile + ": " + written.error());
      ok = false;
    } else {
      printMessage("wrote the catalog page " + *options.htmlFile);
    }
  }
  return ok ? kExitDone : kExitFailed;
}

}  // namespace mosslark::client
