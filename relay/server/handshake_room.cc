#include "relay/server/handshake_room.h"

#include <sys/socket.h>
#include <utility>

namespace mosslark::relay {

HandshakeRoom& HandshakeRoom::shared() {
  static HandshakeRoom room(kMaxWaitingHandshakes);
  return room;
}

HandshakeRoom::Place HandshakeRoom::enter(int socket) {
  std::lock_guard lock(mutex_);
  const uint64_t ticket = nextTicket_++;
  waiting_.emplace(ticket, socket);
  if (waiting_.size() > capacity_) {
    auto oldest = waiting_.begin();
    // Its thread owns the socket but cannot close it before it has left the
    // room, which takes this lock: the descriptor is still the connection's.
    ::shutdown(oldest->second, SHUT_RD);
    waiting_.erase(oldest);
  }
  return Place(this, ticket);
}

bool HandshakeRoom::leave(uint64_t ticket) {
  std::lock_guard lock(mutex_);
  // Not waiting any more: it was made to leave.
  return waiting_.erase(ticket) != 0;
}

HandshakeRoom::Place::Place(Place&& other) noexcept
    : room_(std::exchange(other.room_, nullptr)), ticket_(other.ticket_) {}

HandshakeRoom::Place::~Place() { leave(); }

bool HandshakeRoom::Place::leave() {
  HandshakeRoom* room = std::exchange(room_, nullptr);
  return room != nullptr && room->leave(ticket_);
}

}  // namespace mosslark::relay
