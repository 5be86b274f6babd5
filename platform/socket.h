// Sockets created close-on-exec from birth (SOCK_CLOEXEC, accept4), so that a
// child spawned by another thread at the same moment never inherits one.
#pragma once

#include <chrono>
#include <sys/socket.h>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace mosslark {

Result<UniqueFd> makeSocket(int domain, int type, int protocol = 0);

// One accept4 call (not retried: the caller decides what EINTR means).
Result<UniqueFd> acceptConnection(int listeningFd);

// setsockopt with an int value; true on success.
bool setSocketOption(int fd, int level, int name, int value);

// Sets the receive timeout (SO_RCVTIMEO) in whole seconds; true on success.
bool setReceiveTimeout(int fd, int seconds);
// The same to the microsecond; `timeout` must be positive (zero would mean
// no timeout at all).
bool setReceiveTimeout(int fd, std::chrono::microseconds timeout);

// Shuts the socket down in both directions and closes it.
void shutdownAndClose(UniqueFd socket);

}  // namespace mosslark
