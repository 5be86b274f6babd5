#include "relay/server/stream_log.h"

#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "platform/build_config.h"
#include "platform/child_process.h"
#include "platform/io.h"
#include "platform/socket.h"
#include "relay/base/relay_logger.h"
#include "relay/base/reply.h"
#include "relay/base/stream_children.h"
#include "wire/reply.h"

namespace mosslark::relay {

namespace {

constexpr size_t kPumpBufferSize = 65536;

// What the pump waits for: the tool's output (or the end of it), and the
// client's side of the connection.
struct PumpReadiness {
  bool output = false;
  bool clientInput = false;
};

// Waits until the tool has output (or has closed its end) or the client's side
// has something to read. A client's input is never part of the stream: the
// end of it (a close, a reset, a half-close) means the client has left, which
// a quiet log would otherwise only reveal at its next write.
std::optional<PumpReadiness> waitForPump(int output, int socket) {
  pollfd watched[2] = {{output, POLLIN, 0}, {socket, POLLIN | POLLRDHUP, 0}};
  int ready = retryOnEintr([&] { return ::poll(watched, 2, -1); });
  if (ready < 0) return std::nullopt;
  return PumpReadiness{watched[0].revents != 0, watched[1].revents != 0};
}

// Reads and drops what the client sent after its handshake; false when its
// input has ended or the connection failed.
bool discardClientInput(int socket, char* buffer, size_t size) {
  ssize_t n = retryOnEintr([&] { return ::recv(socket, buffer, size, MSG_DONTWAIT); });
  if (n > 0) return true;
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

void streamLog(UniqueFd socket, const std::string& level, const std::string& currentVersion) {
  // Each chunk of the log goes out as soon as it is read. With Nagle's
  // algorithm a small chunk would wait for the acknowledgement of the one
  // before, which the client may delay by up to 40 ms.
  setSocketOption(socket.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  if (!writeAll(socket.get(), wire::streamAcceptedLine(currentVersion))) return shutdownAndClose(std::move(socket));

  auto child = startStreamChild({build::kLogToolPath,
                                 {"stream", "--style", "ndjson", "--level", level},
                                 ChildProcess::Output::kPipe,
                                 ChildProcess::Output::kNullDevice});
  if (!child) {
    relayLogger().error("log stream failed to launch: " + child.error().description());
    return sendErrorReply(std::move(socket), wire::reason::kLogStreamFailedToLaunch);
  }
  UniqueFd output = child.value().takeStandardOutput();
  relayLogger().info("client connected \xE2\x80\x94 streaming level " + level + ", log stream pid " +
                     std::to_string(child.value().pid()));

  std::unique_ptr<char[]> buffer(new char[kPumpBufferSize]());
  uint64_t bytesSent = 0;
  while (true) {
    std::optional<PumpReadiness> ready = waitForPump(output.get(), socket.get());
    if (!ready) break;
    // The client first: a client that has left ends the stream even while the
    // log keeps writing.
    if (ready->clientInput && !discardClientInput(socket.get(), buffer.get(), kPumpBufferSize)) break;
    if (!ready->output) continue;
    ssize_t n = readSome(output.get(), buffer.get(), kPumpBufferSize);
    if (n <= 0) break;
    if (!writeAll(socket.get(), std::string_view(buffer.get(), static_cast<size_t>(n)))) break;
    bytesSent += static_cast<uint64_t>(n);
  }

  stopStreamChild(child.value());
  output.reset();
  shutdownAndClose(std::move(socket));
  relayLogger().info("client disconnected after " + std::to_string(bytesSent) + " bytes");
}

}  // namespace mosslark::relay
