// Whether a client process runs only code the daemon can trust: the signed
// executable it was admitted for, and files that only root can change. This
// is what keeps a library of the user's (LD_PRELOAD, LD_AUDIT, a dlopen) or
// code written into memory from speaking with the signed program's voice.
//
// The rules, for every executable mapping in /proc/PID/maps:
//   - the kernel's own [vdso] and [vsyscall] pages are fine;
//   - any other mapping without a file (anonymous, [heap], [stack], named
//     anonymous memory) and any memfd is refused;
//   - a file is fine when it is the admitted executable itself, or a regular
//     file owned by root that neither its group nor others may write.
// The file is judged through /proc/PID/map_files, which opens exactly the
// mapped inode (a renamed, replaced or deleted path cannot mislead it); that
// needs CAP_SYS_ADMIN, which the daemon has as root.
//
// Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tunneld/peer_process.h"

namespace mosslark::tunneld {

// One line of /proc/PID/maps with execute permission.
struct ExecutableMapping {
  std::string range;  // "start-end" in hexadecimal, as map_files names it
  uint64_t inode = 0;  // 0 for memory that no file backs
  std::string name;   // the path or the kernel's [name]; may be empty
  bool operator==(const ExecutableMapping&) const = default;
};

// The executable mappings of a maps text; lines that do not parse are
// returned with an empty range, so that the caller refuses them.
std::vector<ExecutableMapping> executableMappings(std::string_view maps);

// Why `process` runs code other than `executable` and root's files, or an
// empty text when it runs only those.
std::string untrustedCode(const PeerProcess& process, const FileIdentity& executable);

}  // namespace mosslark::tunneld
