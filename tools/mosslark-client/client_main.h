// mosslark-client: a terminal client of the relay. Parses the command line,
// obtains the token and runs one sub-command (stream, apps, update).
#pragma once

namespace mosslark::client {

// Its exit status (see exit_status.h).
int runClient(int argc, char** argv);

}  // namespace mosslark::client
