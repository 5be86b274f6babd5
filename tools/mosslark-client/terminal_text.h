// Text from the remote machine made safe to show on a terminal: control
// characters (C0 but tab, DEL and C1) become visible escapes such as \n or
// \x1b, so no remote text can move the cursor or send terminal commands.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mosslark::client {

std::string visibleText(std::string_view text);

// The number of characters (UTF-8 code points) in `text`, for column widths.
size_t displayWidth(std::string_view text);

}  // namespace mosslark::client
