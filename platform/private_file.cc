#include "platform/private_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/io.h"
#include "platform/unique_fd.h"

namespace mosslark {

namespace {

std::string parentDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename in `directory` durable; best effort, the rename has happened.
void syncDirectory(const std::string& directory) {
  UniqueFd fd(retryOnEintr([&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd) ::fsync(fd.get());
}

}  // namespace

Result<void> replaceFilePrivately(const std::string& path, std::string_view content) {
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp creates with O_EXCL and mode 0600 (less the umask): nobody else
  // can open it between creation and rename.
  UniqueFd fd(retryOnEintr([&] { return ::mkostemp(name.data(), O_CLOEXEC); }));
  if (!fd) return errnoError("mkostemp");
  const std::string temporary(name.data());

  auto fail = [&](const char* operation) {
    SystemError error = errnoError(operation);
    fd.reset();
    ::unlink(temporary.c_str());
    return error;
  };
  // A umask such as 0277 would leave the owner without write access.
  if (::fchmod(fd.get(), 0600) != 0) return fail("fchmod");
  if (Result<void> written = writeFully(fd.get(), content); !written) {
    fd.reset();
    ::unlink(temporary.c_str());
    return written.error();
  }
  if (retryOnEintr([&] { return ::fsync(fd.get()); }) != 0) return fail("fsync");
  int descriptor = fd.release();
  if (::close(descriptor) != 0 && errno != EINTR) {
    SystemError error = errnoError("close");
    ::unlink(temporary.c_str());
    return error;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    SystemError error = errnoError("rename");
    ::unlink(temporary.c_str());
    return error;
  }
  syncDirectory(parentDirectory(path));
  return {};
}

}  // namespace mosslark
