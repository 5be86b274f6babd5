#include "tools/mosslark-client/update_command.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/io.h"
#include "platform/sha256_hex.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "tools/mosslark-client/console.h"
#include "tools/mosslark-client/exit_status.h"
#include "tools/mosslark-client/progress_bar.h"
#include "tools/mosslark-client/relay_error_text.h"
#include "tools/mosslark-client/relay_greeting.h"
#include "tools/mosslark-client/terminal_text.h"
#include "wire/handshake.h"

namespace mosslark::client {

namespace {

constexpr int kReplySeconds = 30;
// The relay checks the signature before it answers the second time.
constexpr int kResultSeconds = 300;
constexpr size_t kSendChunk = 65536;

// The whole build, read once, so that the bytes sent are the bytes digested.
Result<std::string, Failure> readBuild(const std::string& path) {
  UniqueFd file(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file) return Failure{"cannot open " + path + ": " + errorText(errno)};
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return Failure{"cannot read " + path + ": " + errorText(errno)};
  if (!S_ISREG(status.st_mode)) return Failure{path + " is not a regular file"};
  if (status.st_size <= 0) return Failure{path + " is empty; the relay takes builds of 1 byte to 64 MiB"};
  if (static_cast<uint64_t>(status.st_size) > wire::kLargestUpdateBytes) {
    return Failure{path + " is larger than the 64 MiB the relay takes"};
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(status.st_size));
  char chunk[65536];
  while (true) {
    ssize_t n = readSome(file.get(), chunk, sizeof chunk);
    if (n < 0) return Failure{"cannot read " + path + ": " + errorText(errno)};
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    if (bytes.size() > wire::kLargestUpdateBytes) return Failure{path + " is larger than the 64 MiB the relay takes"};
  }
  if (bytes.empty()) return Failure{path + " is empty; the relay takes builds of 1 byte to 64 MiB"};
  return bytes;
}

}  // namespace

int runUpdate(const RelayAddress& address, const std::optional<std::string>& token, const UpdateOptions& options) {
  Result<std::string, Failure> build = readBuild(options.file);
  if (!build) {
    printMessage(build.error().message);
    return kExitFailed;
  }
  const std::string& bytes = build.value();
  const std::string digest = sha256Hex(bytes);
  const std::string where = address.display();

  Greeting greeting = greetRelay(address, wire::encodeUpdateHandshake(token, options.version, bytes.size(), digest), kReplySeconds);
  if (greeting.status != Greeting::Status::kAccepted) return reportUnaccepted(greeting);
  RelayConnection& connection = *greeting.connection;

  printMessage("sending " + options.file + " (" + byteCount(static_cast<double>(bytes.size())) + ", sha256 " +
               digest + ") to " + where);
  ProgressBar progress(bytes.size(), options.progress.value_or(::isatty(STDERR_FILENO) == 1));
  progress.update(0);
  for (size_t sent = 0; sent < bytes.size();) {
    size_t length = std::min(kSendChunk, bytes.size() - sent);
    if (Result<void> sentChunk = connection.sendAll(std::string_view(bytes).substr(sent, length)); !sentChunk) {
      progress.finish();
      printMessage("the connection to " + where + " broke during the transfer: " + sentChunk.error().description());
      return kExitNoConnection;
    }
    sent += length;
    progress.update(sent);
  }
  progress.finish();

  connection.setReceiveTimeout(kResultSeconds);
  LineRead result = connection.readLine(kReplyLineLimit);
  const bool answered = result.status == LineRead::Status::kLine || result.status == LineRead::Status::kTooLong ||
                        (result.status == LineRead::Status::kEnd && !result.text.empty());
  if (!answered) {
    printMessage(where + " received the build but ended the connection without an answer; "
                 "it may or may not have installed it");
    return kExitNoConnection;
  }
  std::optional<wire::Reply> reply = wire::decodeReply(result.text);
  if (!reply) {
    printMessage(where + " answered \"" + visibleText(result.text.substr(0, 80)) + "\", not as a relay does");
    return kExitFailed;
  }
  if (!reply->ok) {
    printError("mosslark-client: " + describeRelayError(reply->error));
    return kExitFailed;
  }
  if (!reply->updated) {
    printMessage(where + " answered without naming the installed version");
    return kExitFailed;
  }
  printOutput("updated " + where + " to " + visibleText(*reply->updated) + "; the relay restarts in place\n");
  return kExitDone;
}

}  // namespace mosslark::client
