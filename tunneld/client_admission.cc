#include "tunneld/client_admission.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/build_config.h"
#include "platform/unique_fd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace mosslark::tunneld {

namespace {

constexpr size_t constLength(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}
static_assert(constLength(build::kClientTeamId) == 10, "MOSSLARK_CLIENT_TEAM_ID must be a ten-character team");

// The peer's pidfd, or an invalid descriptor where the kernel has none.
UniqueFd peerPidfd(int socketFd) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 || pidfd < 0) return UniqueFd();
  UniqueFd owned(pidfd);
  // The kernel makes it close-on-exec already; make sure of it.
  ::fcntl(owned.get(), F_SETFD, FD_CLOEXEC);
  return owned;
}

std::optional<pid_t> peerPid(int socketFd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  // 0: the peer lives in a process-ID namespace we cannot see into.
  if (credentials.pid <= 0) return std::nullopt;
  return credentials.pid;
}

// True while the process behind `pidfd` has not been reaped, so that its
// process ID still names it (EPERM: it exists, we may just not signal it).
bool stillSameProcess(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

}  // namespace

std::string CodeRequirement::text() const {
  return "anchor apple generic and identifier \"" + identifier + "\" and certificate leaf[subject.OU] = \"" +
         leafTeam + "\"";
}

bool CodeRequirement::isSatisfiedBy(const CodeSignature& signature) const {
  return signature.present && signature.valid && !signature.adHoc && signature.identifier == identifier &&
         signature.team.has_value() && *signature.team == leafTeam;
}

CodeRequirement clientRequirement() { return CodeRequirement{kClientIdentifier, build::kClientTeamId}; }

bool peerSatisfies(int socketFd, const CodeRequirement& requirement, const std::string& trustAnchorDir) {
  UniqueFd pidfd = peerPidfd(socketFd);
  std::optional<pid_t> pid = peerPid(socketFd);
  if (!pid) return false;

  // Open the executable first, then make sure the process ID still named the
  // peer when it was opened: the pidfd tells whether the peer has been reaped
  // since it connected, and until it is reaped its ID cannot be reused.
  const std::string exePath = "/proc/" + std::to_string(*pid) + "/exe";
  UniqueFd executable(::open(exePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!executable) return false;
  if (pidfd && !stillSameProcess(pidfd.get())) return false;

  return requirement.isSatisfiedBy(inspectCodeSignature(executable.get(), trustAnchorDir));
}

}  // namespace mosslark::tunneld
