// Shared pieces of the self-update tests: a relay copied into a writable
// directory (the update replaces its executable), fake platform tools, and a
// client that pushes a build and collects the reply lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"

namespace mosslark::testing {

std::string sha256Hex(std::string_view bytes);

// `{"token":...,"cmd":"update","version":...,"size":...,"sha256":...}`; absent
// members are left out.
std::string updateHandshake(const std::optional<std::string>& token, const std::optional<std::string>& version,
                            const std::optional<int64_t>& size, const std::optional<std::string>& sha256);

// Sends every byte without raising SIGPIPE; false when the peer has gone.
bool sendAll(int fd, std::string_view bytes);

// The reply lines of one connection and whether the relay then closed it.
struct Exchange {
  std::vector<std::string> lines;
  bool closed = false;
};

// Reads lines until end of stream (or the time is up).
Exchange readReplies(int fd, milliseconds timeout = milliseconds(15000));

// Connects, sends the handshake line and `body`, reads the replies.
Exchange pushUpdate(uint16_t port, const std::string& handshake, std::string_view body,
                    milliseconds timeout = milliseconds(15000));

// A relay whose executable lives in a private writable directory, with a tools
// directory (over /usr/bin) holding a fake `log` that prints nothing.
class RelayUnderTest {
 public:
  RelayUnderTest();
  // Fails the test when the relay reported a sanitizer finding.
  ~RelayUnderTest();

  const std::string& root() const { return temp_.path(); }
  std::string appDir() const { return temp_ / "app"; }
  std::string executable() const { return appDir() + "/mosslark-relay"; }
  std::string toolsDir() const { return temp_ / "tools"; }
  std::string originalBinary() const { return builtProgram("mosslark-relay"); }

  // Starts `argv` (its first element is the program path as the relay sees
  // it) in isolation; waits for the listening line. False when none came.
  bool start(const std::vector<std::string>& argv, Isolation isolation = {});
  RunningProgram& program() { return *program_; }
  uint16_t port() const { return port_; }
  // The next listening line's port (after a restart), or 0.
  uint16_t nextListeningPort(milliseconds timeout = milliseconds(15000));

  // A small build that runs the relay: a script that starts a copy of the
  // built relay under its own name (so the relay's own path stays the
  // script's). `marker` makes each one's bytes differ.
  std::string wrapperBuild(const std::string& marker);

  // Names of files in the executable's directory that look like staging files.
  std::vector<std::string> stagingFiles() const;

 private:
  TempDir temp_;
  std::optional<RunningProgram> program_;
  uint16_t port_ = 0;
};

// The process's command line, split at NUL bytes.
std::vector<std::string> commandLineOf(pid_t pid);

}  // namespace mosslark::testing
