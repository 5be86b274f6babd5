// How the launchctl stand-in reports a failure: on its standard error and in
// the journal (SYSLOG_IDENTIFIER "launchctl", error priority). Programs that
// run the tool often send its output to the null device (the relay does, for
// every run), so the journal is where the reason can still be read.
#pragma once

#include <string_view>

namespace mosslark::launchctl {

// Writes "launchctl: MESSAGE" and a line feed to standard error, and MESSAGE
// to the journal.
void reportFailure(std::string_view message);

}  // namespace mosslark::launchctl
