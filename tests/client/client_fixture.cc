/*
 * Runs the built client in a controlled environment and plays a relay with a canned answer. Both
 * ways of starting the client build their arguments and environment through the same two helpers.
 * The scripted relay binds in its constructor, so its port is known before its thread starts; the
 * thread then serves one connection at a time until the destructor stops it. The recorded
 * handshakes are shared with the test under a mutex.
 */
#include "tests/client/client_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/io.h"

namespace mosslark::testing {

namespace {

std::vector<std::string> clientArgv(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), builtProgram("mosslark-client"));
  return arguments;
}

Isolation clientEnvironment(std::vector<std::string> environment) {
  Isolation isolation;
  isolation.environment = {"MOSSLARK_TOKEN=", "NO_COLOR=", "TZ=UTC0"};
  isolation.environment.insert(isolation.environment.end(), environment.begin(), environment.end());
  return isolation;
}

}  // namespace

Outcome runClient(std::vector<std::string> arguments, std::vector<std::string> environment) {
  return runToEnd(clientArgv(std::move(arguments)), clientEnvironment(std::move(environment)), milliseconds(30000));
}

RunningProgram startClient(std::vector<std::string> arguments, std::vector<std::string> environment) {
  return RunningProgram::start(clientArgv(std::move(arguments)), clientEnvironment(std::move(environment)));
}

Isolation environmentOnly(std::vector<std::string> environment) {
  Isolation isolation;
  isolation.environment = std::move(environment);
  return isolation;
}

uint16_t freePort() {
  UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  // The zeroed address asks for port 0, so the kernel picks a free one. The socket closes on
  // return without ever having listened.
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  socklen_t length = sizeof address;
  ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin6_port);
}

ScriptedRelay::ScriptedRelay(std::string reply) : reply_(std::move(reply)) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_.get(), 8) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A failed setup leaves port() at 0 and starts no thread, hence the joinable() check in the
    // destructor.
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedRelay::~ScriptedRelay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ScriptedRelay::handshakes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handshakes_;
}

void ScriptedRelay::serve() {
  while (!stop_) {
    pollfd entry{listener_.get(), POLLIN, 0};
    // The short timeout lets the loop notice stop_ when no client connects.
    if (::poll(&entry, 1, 50) <= 0) continue;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    std::optional<std::string> line = readLine(client.get(), milliseconds(5000));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the reply is sent, so a test whose client has finished on that reply finds
      // its handshake here.
      handshakes_.push_back(line.value_or("<none>"));
    }
    ::send(client.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::shutdown(client.get(), SHUT_RDWR);
  }
}

}  // namespace mosslark::testing
