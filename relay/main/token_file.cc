#include "relay/main/token_file.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/io.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace mosslark::relay {

namespace {

// A token longer than this could not fit in a handshake line anyway.
constexpr size_t kMaxTokenFileBytes = 4096;

CommandLineError tokenFileError(const std::string& path, const std::string& problem) {
  return CommandLineError{std::string("the token file ") + path + " (" + kTokenFileVariable + ") " + problem};
}

}  // namespace

std::optional<std::string> tokenFileFromEnvironment() {
  const char* path = std::getenv(kTokenFileVariable);
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

Result<std::string, CommandLineError> readTokenFile(const std::string& path) {
  // O_NONBLOCK: a FIFO put there must not hold the start-up; it is refused below.
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd) return tokenFileError(path, "cannot be read: " + errorText(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tokenFileError(path, "cannot be read: " + errorText(errno));
  if (!S_ISREG(info.st_mode)) return tokenFileError(path, "is not a regular file");

  std::string content;
  char buffer[1024];
  while (content.size() <= kMaxTokenFileBytes) {
    ssize_t n = readSome(fd.get(), buffer, sizeof buffer);
    if (n < 0) return tokenFileError(path, "cannot be read: " + errorText(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  if (content.size() > kMaxTokenFileBytes) {
    return tokenFileError(path, "is longer than " + std::to_string(kMaxTokenFileBytes) + " bytes");
  }
  if (!content.empty() && content.back() == '\n') content.pop_back();
  if (!content.empty() && content.back() == '\r') content.pop_back();
  if (content.empty()) return tokenFileError(path, "is empty");
  if (content.find_first_of("\r\n") != std::string::npos) return tokenFileError(path, "holds more than one line");
  return content;
}

}  // namespace mosslark::relay
