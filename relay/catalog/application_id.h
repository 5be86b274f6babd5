// How a process tells which desktop application it belongs to: the pure
// parsing half of the running-app source, over the texts that /proc gives.
// Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mosslark::relay {

// Application IDs named by the systemd unit in a /proc/PID/cgroup text:
// app-[<launcher>-]<ID>[@<random>].service or app-[<launcher>-]<ID>-<random>.scope,
// or a D-Bus activated app's dbus-:<bus address>-<ID>@<n>.service, with
// systemd's \xNN escapes undone. Most likely reading first (a launcher
// prefix present, then none, then longer prefixes for launchers that did not
// escape dashes in the ID); empty when no such unit is named.
std::vector<std::string> applicationIdsFromCgroup(std::string_view cgroupText);

// The Snap desktop-file ID ("<snap>_<app>") named by a snap.<snap>.<app>...
// unit in a /proc/PID/cgroup text.
std::optional<std::string> snapIdFromCgroup(std::string_view cgroupText);

// The application ID in a Flatpak sandbox's .flatpak-info text.
std::optional<std::string> flatpakIdFromInfo(std::string_view infoText);

// The value of `name` in a /proc/PID/environ text (NUL-separated NAME=value).
std::optional<std::string> environmentValue(std::string_view environ, std::string_view name);

// systemd's unit-name unescaping: each \xNN becomes the byte 0xNN.
std::string unescapeUnitName(std::string_view name);

}  // namespace mosslark::relay
