// McpSession: the Model Context Protocol spoken over one line-based channel
// (standard input and output). It negotiates the protocol version, answers
// initialize, ping and tools/list itself, and runs every tools/call on a
// thread of its own, so that a call that waits (wait_for_log) blocks neither
// ping nor other calls; notifications/cancelled ends such a call and its reply
// is not sent. At the end of input, waiting calls end early and are answered. Protocol faults get JSON-RPC errors; everything a tool finds
// wrong is the tool's own result.
//
// receive() is called by one reader thread; replies go out through `send`
// from any thread, one line at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/mosslark-mcp/tool_runner.h"

namespace mosslark::mcp {

// The protocol versions served, newest first.
inline constexpr const char* kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

struct ServerIdentity {
  std::string name;
  std::string version;
  std::string instructions;  // told to the agent at initialize; may be empty
};

struct SessionState;

class McpSession {
 public:
  // `send` writes one message line (without its line feed); false when the
  // channel has gone.
  using Send = std::function<bool(const std::string&)>;

  McpSession(std::shared_ptr<ToolRunner> tools, ServerIdentity identity, Send send);
  ~McpSession();
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // Handles one line from the client (without its line feed).
  void receive(std::string_view line);
  // Answers a line that was too long to be read.
  void rejectOverlong(size_t limit);

  // The input has ended: ends every running call's wait, waits until each
  // has answered or `grace` has passed, then stops the tools. True when none
  // is left.
  bool finish(std::chrono::milliseconds grace);

  // The version agreed at initialize, empty before.
  std::string protocolVersion() const;

 private:
  std::shared_ptr<SessionState> state_;
};

// The version to answer an initialize asking for `requested`: the same when
// it is served, else the newest served.
std::string negotiateVersion(std::string_view requested);

}  // namespace mosslark::mcp
