// Admission of a client connection: the code-signing requirement the client's
// executable must satisfy, and its evaluation against the process at the other
// end of a Unix socket.
//
// The requirement reads, in the code-signing requirement language:
//   anchor apple generic and identifier "io.caskwheel.MossLark" and
//   certificate leaf[subject.OU] = "<team>"
// Here it means: the peer's executable carries a signature that is valid under
// strict checks (its chain ends in one of the trust anchors, which stand in for
// the platform's root authority), names the identifier, and whose leaf
// certificate's single subject OU is the team.
//
// Stateless; safe on any thread.
#pragma once

#include <string>

#include "platform/code_signature.h"

namespace mosslark::tunneld {

// The bundle identifier of the client app.
inline constexpr const char* kClientIdentifier = "io.caskwheel.MossLark";

struct CodeRequirement {
  std::string identifier;
  std::string leafTeam;

  // The requirement in the code-signing requirement language.
  std::string text() const;
  bool isSatisfiedBy(const CodeSignature& signature) const;
};

// The clients' requirement: kClientIdentifier and the team fixed at build time.
CodeRequirement clientRequirement();

// Whether the process at the other end of the connected Unix socket
// `socketFd` runs an executable that satisfies `requirement`, with signatures
// checked against the anchors in `trustAnchorDir`. The peer is pinned by a
// pidfd where the kernel offers one (SO_PEERPIDFD), so that its process ID
// cannot be taken over by another process during the check; otherwise its
// process ID from SO_PEERCRED is used as it stands.
bool peerSatisfies(int socketFd, const CodeRequirement& requirement, const std::string& trustAnchorDir);

}  // namespace mosslark::tunneld
