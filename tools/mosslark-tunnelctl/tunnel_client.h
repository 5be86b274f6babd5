// TunnelClient: one connection to the tunnel daemon's socket, over which calls
// are made one at a time (newline-delimited JSON-RPC 2.0). Owned by one thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace mosslark::tunnelctl {

using Json = nlohmann::ordered_json;

// The reply to one call: its result, or the daemon's error object, or why
// there was none (the connection ended first, or the reply was unreadable).
struct CallReply {
  std::optional<Json> result;
  std::optional<Json> error;
  std::string failure;  // empty when the daemon replied
};

class TunnelClient {
 public:
  static Result<TunnelClient> connect(const std::string& socketPath);

  // Sends one call and waits for its reply.
  CallReply call(const std::string& method, const Json& params);

  int fd() const { return socket_.get(); }

 private:
  explicit TunnelClient(UniqueFd socket) : socket_(std::move(socket)) {}
  std::optional<std::string> readLine();

  UniqueFd socket_;
  std::string buffered_;
  int64_t nextId_ = 1;
};

}  // namespace mosslark::tunnelctl
