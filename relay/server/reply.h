// The relay's reply lines and the two operations every connection uses to
// answer: the complete write and the error reply. Stateless; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace mosslark::relay {

// `{"ok":true}` and a line feed: a command accepted, its data follows.
inline constexpr std::string_view kCommandAcceptedLine = "{\"ok\":true}\n";

// `{"ok":true,"version":"<version>"}` and a line feed.
std::string streamAcceptedLine(std::string_view version);

// `{"ok":true,"updated":"<version>"}` and a line feed.
std::string updateInstalledLine(std::string_view version);

// `{"ok":false,"error":"<message>"}` and a line feed. Messages are fixed texts
// and version texts: inserted as they are.
std::string errorLine(std::string_view message);

// True when every byte reached the socket; retries interrupted calls; never
// closes the socket.
bool writeAll(int socket, std::string_view bytes);

// Logs "refused connection: <message>", writes the error line (its failure is
// ignored), shuts the socket down both ways and closes it.
void sendErrorReply(UniqueFd socket, std::string_view message);

}  // namespace mosslark::relay
