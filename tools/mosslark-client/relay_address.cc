#include "tools/mosslark-client/relay_address.h"

#include <charconv>

namespace mosslark::client {

namespace {

Result<uint16_t, Failure> parsePort(std::string_view text, std::string_view whole) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return Failure{"bad port in \"" + std::string(whole) + "\": a number from 1 to 65535 is needed"};
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string RelayAddress::display() const {
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

Result<RelayAddress, Failure> parseRelayAddress(std::string_view text) {
  const Failure noHost{"no host in \"" + std::string(text) + "\""};
  RelayAddress address;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Failure{"missing \"]\" in \"" + std::string(text) + "\""};
    address.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Failure{"unexpected text after \"]\" in \"" + std::string(text) + "\""};
      Result<uint16_t, Failure> port = parsePort(rest.substr(1), text);
      if (!port) return port.error();
      address.port = port.value();
    }
  } else {
    size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      address.host = std::string(text);  // a bare IPv6 address: its colons are its own
    } else if (colon != std::string_view::npos) {
      address.host = std::string(text.substr(0, colon));
      Result<uint16_t, Failure> port = parsePort(text.substr(colon + 1), text);
      if (!port) return port.error();
      address.port = port.value();
    } else {
      address.host = std::string(text);
    }
  }
  if (address.host.empty()) return noHost;
  return address;
}

}  // namespace mosslark::client
