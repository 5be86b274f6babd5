// The login service's property list: an XML dictionary of Label,
// ProgramArguments, RunAtLoad and KeepAlive that runs `mosslark-relay serve`
// with an explicit port and an explicit choice of authentication.
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mosslark::relay {

// The executable, "serve", "--port", the port in decimal, then "--token" and the
// token, or "--no-auth".
std::vector<std::string> agentProgramArguments(const std::string& executable, uint16_t port,
                                               const std::optional<std::string>& token);

// The XML property list (version 1.0, UTF-8) of the four keys; none when the
// serialiser fails.
std::optional<std::string> agentPropertyListXml(const std::vector<std::string>& programArguments);

}  // namespace mosslark::relay
