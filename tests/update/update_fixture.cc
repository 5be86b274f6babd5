/*
 * Starts a real relay in a temporary directory and talks to it as an update client. start launches
 * the program and takes the port from its first output line; pushUpdate then connects to that
 * port, sends handshake and body, and collects the replies. Each call of nextListeningPort uses up
 * one output line, so it needs a started program and is called once per restart.
 */
#include "tests/update/update_fixture.h"

#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace mosslark::testing {

// Each byte becomes two lowercase digits, high half first: 0xa7 gives "a7", and the 32-byte digest
// gives 64 characters.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  return text;
}

// Values go in unescaped, so a test can pass a JSON escape as plain text, while a bare quote would
// end the string early.
std::string updateHandshake(const std::optional<std::string>& token, const std::optional<std::string>& version,
                            const std::optional<int64_t>& size, const std::optional<std::string>& sha256) {
  std::string line = "{\"cmd\":\"update\"";
  if (token) line += ",\"token\":\"" + *token + "\"";
  if (version) line += ",\"version\":\"" + *version + "\"";
  if (size) line += ",\"size\":" + std::to_string(*size);
  if (sha256) line += ",\"sha256\":\"" + *sha256 + "\"";
  return line + "}";
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the data; the loop drops what was sent and goes on with the rest.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

Exchange readReplies(int fd, milliseconds timeout) {
  Exchange exchange;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> rest = readToEnd(fd, timeout);
  // An end of stream that is seen only once the deadline has passed does not count as closed.
  exchange.closed = rest.has_value() && std::chrono::steady_clock::now() < deadline;
  const std::string all = rest.value_or("");
  std::string_view text = all;
  while (!text.empty()) {
    size_t end = text.find('\n');
    exchange.lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      // Makes an unterminated reply differ from the expected text, so a missing line feed fails
      // the comparison.
      exchange.lines.back() += "<no line feed>";
      break;
    }
    text.remove_prefix(end + 1);
  }
  return exchange;
}

Exchange pushUpdate(uint16_t port, const std::string& handshake, std::string_view body, milliseconds timeout) {
  UniqueFd client = connectLoopback(port);
  if (!client) return Exchange{{"<cannot connect>"}, false};
  // Both send results are ignored on purpose: the relay may refuse the handshake and close before
  // it takes the body, and the replies tell the outcome.
  sendAll(client.get(), handshake + "\n");
  sendAll(client.get(), body);
  return readReplies(client.get(), timeout);
}

RelayUnderTest::RelayUnderTest() {
  std::filesystem::create_directories(appDir());
  std::filesystem::copy_file(originalBinary(), executable());
  writeFile(toolsDir() + "/log", "#!/bin/sh\nexec sleep 600\n", 0755);
}

RelayUnderTest::~RelayUnderTest() {
  if (!program_) return;
  std::string errors = program_->drainError(milliseconds(100));
  for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
    // ADD_FAILURE is non-fatal, so unlike the ASSERT macros it can be used in a destructor.
    if (errors.find(finding) != std::string::npos) ADD_FAILURE() << "the relay reported: " << errors;
  }
}

bool RelayUnderTest::start(const std::vector<std::string>& argv, Isolation isolation) {
  if (isolation.toolsDir.empty()) isolation.toolsDir = toolsDir();
  isolation.environment.push_back("MOSSLARK_LOG_STDERR=1");
  program_.emplace(RunningProgram::start(argv, isolation));
  port_ = nextListeningPort();
  return port_ != 0;
}

uint16_t RelayUnderTest::nextListeningPort(milliseconds timeout) {
  std::optional<std::string> line = program_->readOutputLine(timeout);
  const std::string prefix = "mosslark-relay: listening on port ";
  // Any other line is used up too and gives 0; there is no skipping ahead to a later listening
  // line.
  if (!line || line->rfind(prefix, 0) != 0) return 0;
  return static_cast<uint16_t>(std::stoi(line->substr(prefix.size())));
}

std::string RelayUnderTest::wrapperBuild(const std::string& marker) {
  const std::string real = temp_ / "real-relay";
  if (!std::filesystem::exists(real)) std::filesystem::copy_file(originalBinary(), real);
  // bash is needed for exec -a, which passes the script's path on as the program name. The marker
  // sits in a comment line, so it must not contain a line feed.
  return "#!/bin/bash\n# " + marker + "\nexec -a \"$0\" " + real + " \"$@\"\n";
}

std::vector<std::string> RelayUnderTest::stagingFiles() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(appDir())) {
    std::string name = entry.path().filename();
    if (name.find(".update-") != std::string::npos) names.push_back(name);
  }
  return names;
}

std::vector<std::string> commandLineOf(pid_t pid) {
  std::optional<std::string> raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> arguments;
  const std::string all = raw.value_or("");
  std::string_view text = all;
  // Empty arguments are kept: "--token", NUL, NUL gives "--token" and "", which is how a blanked
  // token shows up. An unreadable entry gives an empty list.
  while (!text.empty()) {
    size_t end = text.find('\0');
    arguments.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return arguments;
}

}  // namespace mosslark::testing
