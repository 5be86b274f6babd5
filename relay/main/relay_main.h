// The relay's process entry: signal setup, the command line and dispatch.
#pragma once

namespace mosslark::relay {

// Runs the sub-command named by argv[1]; returns the exit status (serve
// never returns).
int runRelay(int argc, char** argv);

}  // namespace mosslark::relay
