// The daemon's process entry: reads no arguments, options or environment
// (apart from systemd's socket-activation variables) and writes nothing to
// standard output or standard error; it reports through the system log.
#pragma once

namespace mosslark::tunneld {

// Serves clients until the last one has gone, then ends the process with
// status 0. Returns (status 1) only when the daemon cannot listen.
int runTunneld();

}  // namespace mosslark::tunneld
