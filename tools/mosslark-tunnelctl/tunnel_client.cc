#include "tools/mosslark-tunnelctl/tunnel_client.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/io.h"
#include "platform/socket.h"

namespace mosslark::tunnelctl {

namespace {

// The greeting's method: the daemon has admitted this program.
constexpr const char* kReadyMethod = "ready";

}  // namespace

Result<TunnelClient> TunnelClient::connect(const std::string& socketPath, std::string& why,
                                           std::chrono::milliseconds greetingTimeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) return SystemError{"connect", ENAMETOOLONG};
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  auto socket = makeSocket(AF_UNIX, SOCK_STREAM);
  if (!socket) return socket.error();
  if (retryOnEintr([&] {
        return ::connect(socket.value().get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }) != 0) {
    return errnoError("connect");
  }
  TunnelClient client(std::move(socket.value()));
  why = client.awaitGreeting(greetingTimeout);
  if (!why.empty()) return SystemError{"greeting", ECONNREFUSED};
  return client;
}

std::string TunnelClient::awaitGreeting(std::chrono::milliseconds timeout) {
  errno = 0;
  std::optional<std::string> line = readLine(std::chrono::steady_clock::now() + timeout);
  if (!line) {
    if (errno == ETIMEDOUT) {
      return "the daemon did not admit this client within " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
    }
    return "the daemon closed the connection without admitting this client";
  }
  Json message = Json::parse(*line, nullptr, false);
  if (message.is_discarded() || !message.is_object() || message.value("method", Json()) != kReadyMethod ||
      message.contains("id")) {
    return "unexpected first message from the daemon (an older daemon?)";
  }
  greeting_ = *line;
  return std::string();
}

std::optional<std::string> TunnelClient::readLine(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{socket_.get(), POLLIN, 0};
      int ready = left.count() > 0 ? retryOnEintr([&] { return ::poll(&entry, 1, static_cast<int>(left.count())); }) : 0;
      if (ready == 0) errno = ETIMEDOUT;
      if (ready <= 0) return std::nullopt;
    }
    char chunk[4096];
    ssize_t n = readSome(socket_.get(), chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

CallReply TunnelClient::call(const std::string& method, const Json& params) {
  CallReply reply;
  const int64_t id = nextId_++;
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  if (!params.is_null()) request["params"] = params;
  request["id"] = id;
  std::string line = request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  if (!writeFully(socket_.get(), line)) {
    reply.failure = "the daemon closed the connection";
    return reply;
  }
  while (true) {
    std::optional<std::string> received = readLine();
    if (!received) {
      reply.failure = "the daemon closed the connection without a reply";
      return reply;
    }
    Json message = Json::parse(*received, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
      reply.failure = "unreadable reply from the daemon";
      return reply;
    }
    auto replyId = message.find("id");
    if (replyId == message.end() || *replyId != id) continue;  // not ours
    if (auto result = message.find("result"); result != message.end()) {
      reply.result = *result;
    } else if (auto error = message.find("error"); error != message.end()) {
      reply.error = *error;
    } else {
      reply.failure = "unreadable reply from the daemon";
    }
    return reply;
  }
}

}  // namespace mosslark::tunnelctl
