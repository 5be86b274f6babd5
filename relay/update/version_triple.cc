/*
 * Cuts a version text at its dots and turns up to three non-empty parts into numbers for
 * comparison.
 */
#include "relay/update/version_triple.h"

#include <charconv>
#include <limits>

namespace mosslark::relay {

namespace {

int64_t partValue(std::string_view part) {
  // from_chars would take a leading minus, so "-1" is turned into 0 here.
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

}  // namespace

VersionTriple versionTriple(std::string_view version) {
  VersionTriple triple{0, 0, 0};
  size_t index = 0;
  while (!version.empty() && index < triple.size()) {
    size_t dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
    // index stays put, so "1..3" gives {1, 3, 0}.
    if (part.empty()) continue;
    triple[index++] = partValue(part);
  }
  return triple;
}

}  // namespace mosslark::relay
