// A client that stops sending in the middle of an update: the relay waits for
// the transfer's 30-second receive timeout (not the handshake's 5 seconds),
// then reports the interruption. Slow by nature: about half a minute.
#include <gtest/gtest.h>

#include <poll.h>

#include "tests/update/update_fixture.h"

namespace mosslark::testing {
namespace {

TEST(UpdateStall, StalledTransferIsInterruptedAfterTheTransferTimeout) {
  RelayUnderTest relay;
  writeFile(relay.toolsDir() + "/codesign", "#!/bin/sh\nexit 1\n", 0755);
  ASSERT_TRUE(relay.start({relay.executable(), "serve", "--token", "T", "--port", "0"}));

  UniqueFd client = connectLoopback(relay.port());
  ASSERT_TRUE(sendAll(client.get(), updateHandshake("T", "2.0", 5000, sha256Hex("")) + "\n"));
  ASSERT_EQ(readLine(client.get()), "{\"ok\":true}");
  ASSERT_TRUE(sendAll(client.get(), std::string(1000, 'x')));

  // Well past the handshake's limit, well short of the transfer's: still waiting.
  pollfd entry{client.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 12000), 0) << "the relay answered before the transfer timeout";

  Exchange exchange = readReplies(client.get(), milliseconds(45000));
  EXPECT_EQ(exchange.lines, std::vector<std::string>{"{\"ok\":false,\"error\":\"update transfer interrupted\"}"});
  EXPECT_TRUE(exchange.closed);
  EXPECT_TRUE(relay.stagingFiles().empty());
}

}  // namespace
}  // namespace mosslark::testing
