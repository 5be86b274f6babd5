// The daemon's listening socket: the one systemd hands over when it starts the
// daemon on demand (socket activation), or else one of the daemon's own at the
// configured path, mode 0666 (any local process may connect; admission
// decides whom the daemon serves).
//
// Not thread-safe; used by the main thread at start and exit.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace mosslark::tunneld {

struct ListeningSocket {
  UniqueFd fd;
  // Set when the daemon created the socket file itself (and so removes it
  // when it ends); empty when systemd owns it.
  std::string ownedPath;
  dev_t device = 0;
  ino_t inode = 0;
};

// The activated socket if systemd passed one (LISTEN_FDS for this process,
// which are then removed from the environment so no child sees them), else a
// new socket bound at `path`. A socket file at `path` that nobody answers on is
// replaced; one that a running daemon answers on is left alone (EADDRINUSE),
// and so is a file that is not a socket (EEXIST).
Result<ListeningSocket> openListeningSocket(const std::string& path);

// Removes the socket file the daemon created, if it is still the same file.
void removeOwnedSocketFile(const ListeningSocket& socket);

}  // namespace mosslark::tunneld
