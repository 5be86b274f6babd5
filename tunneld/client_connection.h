// ClientConnection: one client's socket, served on a thread of its own.
//
// The connection is counted in as soon as it is accepted, then its peer is
// checked against the admission rule; a peer that fails is disconnected
// without a reply and counted out again. An admitted client's lines are read
// as JSON-RPC calls: ping is answered on the connection's thread, the other
// calls go to the service's queue and their replies come back from there.
// Replies wait in the connection's outbox and are written by its own thread,
// so a client that stops reading never holds up the queue; such a client
// stops being read once it has too many calls or bytes outstanding.
//
// The connection ends, and counts as a departure exactly once, when the peer
// closes or resets it, when a line exceeds kMaxLineBytes, or when the peer has
// shut down its sending side and every reply it is owed has been written.
#pragma once

#include <functional>

#include "platform/unique_fd.h"
#include "tunneld/tunnel_service.h"

namespace mosslark::tunneld {

// Longest request line accepted (without its line feed).
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Decides whether the peer of a connected socket may be served.
using AdmissionCheck = std::function<bool(int socketFd)>;

// Counts the connection in and serves it on a new detached thread.
// `service` and `admission` must outlive every connection.
void startClientConnection(UniqueFd socket, TunnelService& service, const AdmissionCheck& admission);

}  // namespace mosslark::tunneld
