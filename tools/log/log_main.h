// The `log` stand-in's process entry: argument check, signals, the stream.
#pragma once

namespace mosslark::log {

// Runs the program; its exit status: 0 after a stop signal or when the output
// was closed, 1 when the journal or the output failed, 64 for a wrong use.
int logMain(int argc, char** argv);

}  // namespace mosslark::log
