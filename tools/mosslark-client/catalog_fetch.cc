#include "tools/mosslark-client/catalog_fetch.h"

#include "wire/handshake.h"

namespace mosslark::client {

namespace {

// The relay draws every icon before its first reply line.
constexpr int kReplySeconds = 120;
constexpr int kCatalogReadSeconds = 60;
constexpr size_t kCatalogLimit = size_t{256} << 20;

}  // namespace

CatalogFetch fetchAppCatalog(const RelayAddress& address, const std::optional<std::string>& token) {
  CatalogFetch fetch;
  fetch.greeting = greetRelay(address, wire::encodeAppsHandshake(token), kReplySeconds);
  if (fetch.greeting.status != Greeting::Status::kAccepted) {
    fetch.status = CatalogFetch::Status::kUnaccepted;
    fetch.detail = fetch.greeting.detail;
    return fetch;
  }
  RelayConnection& connection = *fetch.greeting.connection;
  connection.setReceiveTimeout(kCatalogReadSeconds);
  LineRead read = connection.readLine(kCatalogLimit);
  switch (read.status) {
    case LineRead::Status::kLine:
      break;
    case LineRead::Status::kEnd:
      if (!read.text.empty()) break;  // the last line without its line feed
      fetch.status = CatalogFetch::Status::kNoCatalog;
      fetch.detail = address.display() + " accepted the request but sent no catalog";
      return fetch;
    case LineRead::Status::kTooLong:
      fetch.status = CatalogFetch::Status::kTooLarge;
      fetch.detail = "the catalog from " + address.display() + " is larger than 256 MiB; not read";
      return fetch;
    case LineRead::Status::kTimedOut:
    case LineRead::Status::kFailed:
      fetch.status = CatalogFetch::Status::kLost;
      fetch.detail = "the connection to " + address.display() + " failed while reading the catalog" +
                     (read.text.empty() ? std::string() : ": " + read.text);
      return fetch;
  }
  Result<AppCatalog, Failure> catalog = parseAppCatalog(read.text);
  if (!catalog) {
    fetch.status = CatalogFetch::Status::kUnreadable;
    fetch.detail = "cannot read the catalog from " + address.display() + ": " + catalog.error().message;
    return fetch;
  }
  fetch.status = CatalogFetch::Status::kFetched;
  fetch.catalog = std::move(catalog.value());
  fetch.line = std::move(read.text);
  return fetch;
}

}  // namespace mosslark::client
