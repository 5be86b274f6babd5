#include "relay/server/handshake_room.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "platform/unique_fd.h"
#include "relay/server/handshake.h"

namespace mosslark::relay {
namespace {

struct Connection {
  UniqueFd relaySide;
  UniqueFd clientSide;
};

Connection connect() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return Connection{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Three connections in a room of two: the first is made to leave, and a
// thread blocked reading its handshake stops waiting; the others stay.
TEST(HandshakeRoomTest, AFullRoomSendsAwayTheConnectionThatWaitedLongest) {
  HandshakeRoom room(2);
  std::vector<Connection> connections;
  for (int i = 0; i < 3; ++i) connections.push_back(connect());

  HandshakeRoom::Place first = room.enter(connections[0].relaySide.get());
  std::optional<std::string> firstLine = "not read yet";
  std::thread reader([&] { firstLine = readHandshakeLine(connections[0].relaySide.get()); });
  HandshakeRoom::Place second = room.enter(connections[1].relaySide.get());
  HandshakeRoom::Place third = room.enter(connections[2].relaySide.get());
  reader.join();
  EXPECT_EQ(firstLine, std::nullopt);
  EXPECT_FALSE(first.leave());

  // The others still read their lines, and leaving frees their places.
  ASSERT_TRUE(writeFully(connections[1].clientSide.get(), "{}\n"));
  EXPECT_EQ(readHandshakeLine(connections[1].relaySide.get()), "{}");
  EXPECT_TRUE(second.leave());
  HandshakeRoom::Place fourth = room.enter(connections[1].relaySide.get());
  EXPECT_TRUE(third.leave());
  EXPECT_TRUE(fourth.leave());
}

TEST(HandshakeRoomTest, ThePlaceIsGivenUpWhenItGoes) {
  HandshakeRoom room(1);
  Connection a = connect(), b = connect();
  { HandshakeRoom::Place place = room.enter(a.relaySide.get()); }
  HandshakeRoom::Place place = room.enter(b.relaySide.get());
  ASSERT_TRUE(writeFully(a.clientSide.get(), "{}\n"));
  EXPECT_EQ(readHandshakeLine(a.relaySide.get()), "{}") << "a place given up sends nobody away";
  EXPECT_TRUE(place.leave());
}

}  // namespace
}  // namespace mosslark::relay
