// The user whose service manager a request acts on, and the identity the
// tool takes while it touches that user's files.
//
// Not thread-safe: EffectiveUser changes the identity of the whole process,
// which the single-threaded tool can afford.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/result.h"

namespace mosslark::launchctl {

struct TargetUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;           // without trailing slashes
  bool isCaller = true;       // the domain is the caller's own (real uid)
};

// The user of domain gui/`uid`. For the caller's own domain the home is HOME
// when set and not empty, else the password database's; another user's domain
// is only open to root and comes from the password database. The error text
// says why the domain cannot be used.
Result<TargetUser, std::string> resolveTargetUser(uid_t uid);

// While alive, the process's effective user, group and supplementary groups
// are the target user's, so that files in that user's home are created, read
// and removed with exactly that user's rights (a link planted there cannot
// lead root elsewhere). Does nothing for the caller's own domain.
class EffectiveUser {
 public:
  // Switches; the error names the call that failed (nothing is switched then).
  static Result<EffectiveUser> become(const TargetUser& user);
  EffectiveUser(EffectiveUser&& other) noexcept;
  EffectiveUser& operator=(EffectiveUser&&) = delete;
  EffectiveUser(const EffectiveUser&) = delete;
  EffectiveUser& operator=(const EffectiveUser&) = delete;
  // Switches back; ends the process if the old identity cannot be restored.
  ~EffectiveUser();

 private:
  EffectiveUser() = default;
  bool switched_ = false;
  uid_t savedUid_ = 0;
  gid_t savedGid_ = 0;
  std::vector<gid_t> savedGroups_;
};

}  // namespace mosslark::launchctl
