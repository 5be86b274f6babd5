// versionTriple: how the self-update orders version texts. Stateless.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace mosslark::relay {

// (major, minor, patch), compared in that order.
using VersionTriple = std::array<int64_t, 3>;

// Splits at every "." (empty parts left out) and reads the first three parts
// as decimal numbers; a missing part, a part with anything but ASCII digits, or
// one too large for 64 signed bits counts as 0. Leading zeros carry no meaning.
VersionTriple versionTriple(std::string_view version);

}  // namespace mosslark::relay
