// HandshakeRoom: the connections waiting in their handshake, at most a fixed
// number at once. Each waiting connection holds a thread, and the threads
// count against the user's process limit, which the desktop session shares;
// so a flood of clients that never finish their handshake must not grow them
// without bound. When the room is full, the connection that has waited
// longest is made to leave: the reading side of its socket is shut down, its
// thread stops waiting and answers "handshake timeout". A well-behaved
// client, whose handshake takes milliseconds, is then still served.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace mosslark::relay {

inline constexpr size_t kMaxWaitingHandshakes = 1024;

class HandshakeRoom {
 public:
  explicit HandshakeRoom(size_t capacity) : capacity_(capacity) {}

  // The relay's one room, of kMaxWaitingHandshakes places.
  static HandshakeRoom& shared();

  // One connection's place, from before its first read to the end of its
  // handshake. Leave the room (or destroy the place) before the socket closes.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place();
    // Takes the connection out; false when it was made to leave, in which
    // case the handshake is over whatever was read.
    bool leave();

   private:
    friend class HandshakeRoom;
    Place(HandshakeRoom* room, uint64_t ticket) : room_(room), ticket_(ticket) {}
    HandshakeRoom* room_;
    uint64_t ticket_;
  };

  // Lets the connection on `socket` in; when that overfills the room, the
  // longest-waiting one is made to leave.
  Place enter(int socket);

 private:
  bool leave(uint64_t ticket);

  const size_t capacity_;
  std::mutex mutex_;
  uint64_t nextTicket_ = 0;
  std::map<uint64_t, int> waiting_;  // by ticket, so the first waited longest
};

}  // namespace mosslark::relay
