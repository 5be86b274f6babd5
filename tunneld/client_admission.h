// Admission of a client: the code-signing requirement its executable must
// satisfy, and the checks that make sure the signed code is what runs and
// speaks on the connection.
//
// The requirement reads, in the code-signing requirement language:
//   anchor apple generic and identifier "io.caskwheel.MossLark" and
//   certificate leaf[subject.OU] = "<team>"
// Here it means: the client's executable carries a signature that is valid
// under strict checks (its chain ends in one of the trust anchors, which stand
// in for the platform's root authority), names the identifier, and whose leaf
// certificate's single subject OU is the team.
//
// A signature on the file proves nothing about a process that also runs code
// of someone else's, so the client process must also: live in the daemon's
// user namespace (root in a namespace of its own could otherwise fake what the
// daemon sees), have no tracer, and run only trusted code (trusted_code.h).
//
// Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/code_signature.h"
#include "tunneld/peer_process.h"

namespace mosslark::tunneld {

// The bundle identifier of the client app.
inline constexpr const char* kClientIdentifier = "io.caskwheel.MossLark";

// Client executables longer than this are refused without being read.
inline constexpr uint64_t kMaxClientCodeLength = uint64_t{256} << 20;

struct CodeRequirement {
  std::string identifier;
  std::string leafTeam;

  // The requirement in the code-signing requirement language.
  std::string text() const;
  bool isSatisfiedBy(const CodeSignature& signature) const;
  // The same as demands on a signature, with the code capped at `maxCodeLength`.
  SignatureDemands demands(uint64_t maxCodeLength = kMaxClientCodeLength) const;
};

// The clients' requirement: kClientIdentifier and the team fixed at build time.
CodeRequirement clientRequirement();

// The outcome of an admission.
struct AdmissionVerdict {
  std::string refusal;      // why the client is refused; empty when admitted
  FileIdentity executable;  // the file it was admitted for
  bool admitted() const { return refusal.empty(); }
};

// Admits `client` or says why not, cheapest checks first: its user namespace
// and tracer, the size of its executable, its code in memory, then the
// signature's identifier, kind, CMS signature and team, and last the digest of
// the code; then once more everything but the signature, so that the verdict
// holds for the process as it is after the slow part.
AdmissionVerdict admitClient(const PeerProcess& client, const CodeRequirement& requirement,
                             const std::string& trustAnchorDir);

// Before the daemon acts on a request of an admitted client: why it may no
// longer be served (it has gone, or runs another file now), or an empty text.
// With `changesState` (openTunnel, closeTunnel), also its user namespace,
// tracer and code in memory, since libraries can be loaded at any time.
std::string recheckClient(const PeerProcess& client, const FileIdentity& executable, bool changesState);

}  // namespace mosslark::tunneld
