#include "tools/mosslark-client/output_file.h"

#include <cerrno>
#include <fcntl.h>

#include "platform/io.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace mosslark::client {

Result<void, std::string> writeOutputFile(int directoryFd, const std::string& name, std::string_view bytes,
                                           bool noFollow) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  UniqueFd file(retryOnEintr([&] { return ::openat(directoryFd, name.c_str(), flags, 0644); }));
  if (!file) return errorText(errno);
  if (Result<void> written = writeFully(file.get(), bytes); !written) return written.error().description();
  return {};
}

}  // namespace mosslark::client
