#include "tunneld/client_connection.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <system_error>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>

#include "platform/io.h"
#include "tunneld/rpc_protocol.h"

namespace mosslark::tunneld {

namespace {

// Calls sent to the queue and not yet answered, per connection, before the
// connection stops reading.
constexpr int kMaxPendingCalls = 32;
// Unsent reply bytes before the connection stops reading.
constexpr size_t kMaxOutboxBytes = 256 * 1024;

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(UniqueFd socket, UniqueFd wake, TunnelService& service)
      : socket_(std::move(socket)), wake_(std::move(wake)), service_(service) {}

  // The connection's thread.
  void serve(const AdmissionCheck& admission) {
    if (!admission(socket_.get())) {
      end();
      return;
    }
    while (step()) {
    }
    end();
  }

  // Ends a connection that never got a thread of its own.
  void abandon() { end(); }

 private:
  // Queues one reply line (none for a notification) from any thread;
  // `finishesCall` when it ends a call that went through the queue.
  void deliver(std::optional<std::string> line, bool finishesCall) {
    {
      std::lock_guard lock(mutex_);
      if (finishesCall) --pendingCalls_;
      if (ended_) return;
      if (line) outbox_ += *line;
    }
    // Wakes the connection's thread also without a line: it may be waiting
    // for the count of calls to fall.
    uint64_t one = 1;
    // The counter cannot overflow at one per reply; a full write cannot fail.
    (void)retryOnEintr([&] { return ::write(wake_.get(), &one, sizeof one); });
  }

  // One round of the connection's loop; false once the connection is over.
  bool step() {
    if (!handleBufferedLines()) return false;
    bool wantWrite, canRead;
    {
      std::lock_guard lock(mutex_);
      wantWrite = !outbox_.empty();
      canRead = reading_ && pendingCalls_ < kMaxPendingCalls && outbox_.size() < kMaxOutboxBytes;
      if (!reading_ && pendingCalls_ == 0 && outbox_.empty()) return false;  // all answered after a half close
    }
    pollfd entries[2] = {
        {socket_.get(), static_cast<short>((canRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
        {wake_.get(), POLLIN, 0},
    };
    if (retryOnEintr([&] { return ::poll(entries, 2, -1); }) < 0) return false;
    if (entries[1].revents & POLLIN) {
      uint64_t count;
      (void)retryOnEintr([&] { return ::read(wake_.get(), &count, sizeof count); });
    }
    const short events = entries[0].revents;
    // The peer closed both directions (or reset): nobody is left to answer.
    if (events & (POLLHUP | POLLERR | POLLNVAL)) return false;
    if ((events & POLLOUT) && !flushOutbox()) return false;
    if ((events & POLLIN) && !readAvailable()) return false;
    return true;
  }

  bool flushOutbox() {
    std::string chunk;
    {
      std::lock_guard lock(mutex_);
      chunk = outbox_.substr(0, 65536);
    }
    ssize_t sent = retryOnEintr([&] { return ::send(socket_.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    std::lock_guard lock(mutex_);
    outbox_.erase(0, static_cast<size_t>(sent));
    return true;
  }

  bool readAvailable() {
    char chunk[16384];
    ssize_t received = retryOnEintr([&] { return ::recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT); });
    if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (received == 0) {
      // The peer will send no more; it may still be waiting for replies.
      std::lock_guard lock(mutex_);
      reading_ = false;
      return true;
    }
    input_.append(chunk, static_cast<size_t>(received));
    return true;
  }

  // Handles the complete lines read so far, as many as the limits allow.
  // False when the connection must end (a line too long).
  bool handleBufferedLines() {
    size_t start = 0;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (pendingCalls_ >= kMaxPendingCalls || outbox_.size() >= kMaxOutboxBytes) break;
      }
      size_t end = input_.find('\n', start);
      if (end == std::string::npos) break;
      if (end - start > kMaxLineBytes) return false;
      handleLine(std::string_view(input_).substr(start, end - start));
      start = end + 1;
    }
    input_.erase(0, start);
    size_t unfinished = input_.find('\n');
    if (unfinished == std::string::npos) unfinished = input_.size();
    return unfinished <= kMaxLineBytes;
  }

  void handleLine(std::string_view line) {
    if (isBlank(line)) return;
    RpcParsed parsed = parseRequestLine(line);
    if (!parsed.call) {
      if (parsed.errorLine) deliver(std::move(*parsed.errorLine), false);
      return;
    }
    RpcCall& call = *parsed.call;
    const bool answered = call.id.has_value();
    const Json id = answered ? *call.id : Json(nullptr);
    if (call.method == RpcMethod::kPing) {
      service_.ping([&](const std::string& version) {
        if (answered) deliver(resultLine(id, pingResult(version)), false);
      });
      return;
    }
    {
      // Notifications count too: they hold the queue like any call.
      std::lock_guard lock(mutex_);
      ++pendingCalls_;
    }
    auto self = shared_from_this();
    auto reply = [self, id, answered](const Json& result) {
      self->deliver(answered ? std::optional<std::string>(resultLine(id, result)) : std::nullopt, true);
    };
    switch (call.method) {
      case RpcMethod::kOpenTunnel:
        service_.openTunnel(std::move(call.udid), [reply](OpenReply result) { reply(openResult(result)); });
        break;
      case RpcMethod::kCloseTunnel:
        service_.closeTunnel(std::move(call.udid), [reply] { reply(closeResult()); });
        break;
      case RpcMethod::kListTunnels:
        service_.listTunnels([reply](std::vector<std::string> udids) { reply(listResult(udids)); });
        break;
      case RpcMethod::kPing:
        break;
    }
  }

  // The departure: replies still on their way are dropped from now on.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      outbox_.clear();
    }
    if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
    socket_.reset();
    service_.connectionEnded();
  }

  UniqueFd socket_;  // the connection's thread only
  UniqueFd wake_;    // eventfd: a reply is waiting in the outbox
  TunnelService& service_;
  std::string input_;  // the connection's thread only

  std::mutex mutex_;
  std::string outbox_;
  int pendingCalls_ = 0;
  bool reading_ = true;
  bool ended_ = false;
};

}  // namespace

void startClientConnection(UniqueFd socket, TunnelService& service, const AdmissionCheck& admission) {
  // Counted before its calls or its departure can reach the queue.
  service.connectionStarted();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    ::shutdown(socket.get(), SHUT_RDWR);
    service.connectionEnded();
    return;
  }
  auto connection = std::make_shared<ClientConnection>(std::move(socket), std::move(wake), service);
  try {
    std::thread([connection, &admission] { connection->serve(admission); }).detach();
  } catch (const std::system_error&) {
    // No thread to serve it: the client is turned away like one that left.
    connection->abandon();
  }
}

}  // namespace mosslark::tunneld
