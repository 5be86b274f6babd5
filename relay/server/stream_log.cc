#include "relay/server/stream_log.h"

#include <memory>
#include <string>

#include "platform/build_config.h"
#include "platform/child_process.h"
#include "platform/io.h"
#include "platform/socket.h"
#include "relay/server/relay_logger.h"
#include "relay/server/reply.h"

namespace mosslark::relay {

namespace {
constexpr size_t kPumpBufferSize = 65536;
}

void streamLog(UniqueFd socket, const std::string& level, const std::string& currentVersion) {
  if (!writeAll(socket.get(), streamAcceptedLine(currentVersion))) return shutdownAndClose(std::move(socket));

  auto child = ChildProcess::spawn({build::kLogToolPath,
                                    {"stream", "--style", "ndjson", "--level", level},
                                    ChildProcess::Output::kPipe,
                                    ChildProcess::Output::kNullDevice});
  if (!child) {
    relayLogger().error("log stream failed to launch: " + child.error().description());
    return sendErrorReply(std::move(socket), "log stream failed to launch");
  }
  UniqueFd output = child.value().takeStandardOutput();
  relayLogger().info("client connected \xE2\x80\x94 streaming level " + level + ", log stream pid " +
                     std::to_string(child.value().pid()));

  std::unique_ptr<char[]> buffer(new char[kPumpBufferSize]());
  uint64_t bytesSent = 0;
  while (true) {
    ssize_t n = readSome(output.get(), buffer.get(), kPumpBufferSize);
    if (n <= 0) break;
    if (!writeAll(socket.get(), std::string_view(buffer.get(), static_cast<size_t>(n)))) break;
    bytesSent += static_cast<uint64_t>(n);
  }

  child.value().terminate();
  child.value().wait();
  output.reset();
  shutdownAndClose(std::move(socket));
  relayLogger().info("client disconnected after " + std::to_string(bytesSent) + " bytes");
}

}  // namespace mosslark::relay
