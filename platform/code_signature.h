// Code signatures of files, as the `codesign` stand-in writes them and as the
// relay's self-update and the tunnel daemon's client admission check them.
//
// A signature is a block appended to the file, so a signed executable still
// runs: a code directory (format version, signing identifier, SHA-256 of every
// byte before the block), then, unless the signature is ad hoc, a detached CMS
// signature (DER) of that directory carrying the signer's certificate chain,
// then a fixed-size trailer with the lengths and a magic text.
//
// A signature is valid under strict checks when the block is well formed, the
// digest matches the file's contents, the CMS signature verifies with exactly
// one signer, the signer's chain verifies under X.509 strict rules to one of the
// trust anchors (every *.pem file in the trust-anchor directory), and the leaf
// certificate allows code signing (extended key usage). An ad hoc signature is
// valid when its block is well formed and the digest matches; it names no team.
//
// Every function here is stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace mosslark {

// What a file's signature says, and whether it holds.
struct CodeSignature {
  // The file ends in a well-formed signature block. False for an unsigned
  // file or one whose block is damaged; then every field below is empty.
  bool present = false;
  // Valid under strict checks (see above).
  bool valid = false;
  // A code directory without a CMS signature.
  bool adHoc = false;
  // The signing identifier of the code directory.
  std::string identifier;
  // The leaf certificate's subject OU when it has exactly one; none for ad
  // hoc signatures, for leaves with no OU or several, and for an OU with a
  // control character in it. Read from the
  // signature as it stands: look at `valid` before trusting it.
  std::optional<std::string> team;
  // Names of the signer's certificates (subject common name, or the whole
  // subject when it has none), leaf first, up to the trust anchor when the
  // chain verified. Empty for ad hoc signatures.
  std::vector<std::string> authorities;
  // Bytes covered by the signature (everything before the block).
  uint64_t codeLength = 0;
  // Size of the DER CMS signature; 0 when ad hoc or absent.
  uint64_t signatureLength = 0;
  // Why the signature is absent or not valid; empty when valid.
  std::string problem;
  // The code was read and hashed. verifyCodeSignature leaves it false when a
  // cheaper check failed first.
  bool codeHashed = false;
};

// What a caller demands of a signature it will act on, checked by
// verifyCodeSignature before any of the code is read.
struct SignatureDemands {
  std::string identifier;   // the signing identifier, exactly
  std::string team;         // the leaf's single subject OU, exactly; never ad hoc
  uint64_t maxCodeLength = 0;  // code longer than this is refused unread
};

// Inspects the signature of the file at `path`, checking it against the trust
// anchors in `trustAnchorDir`. Never fails as such: an unreadable file gives
// present == false with the reason in `problem`.
CodeSignature inspectCodeSignature(const std::string& path, const std::string& trustAnchorDir);

// The same for a file that is already open (for example /proc/PID/exe, opened
// by the caller so that the file cannot change under the check). Reads with
// pread: the descriptor's offset is not moved, and it is not closed.
CodeSignature inspectCodeSignature(int fd, const std::string& trustAnchorDir);

// Checks the signature of the open file `fd` against `demands`, cheapest
// check first, so that a file that cannot satisfy them costs no more than
// reading its signature block: the file's size against the cap, the block, the
// identifier, ad hoc, the CMS signature and its chain, the team, and only then
// the digest of the code. `valid` is true only when every check passed;
// otherwise `problem` names the first that failed. Reads with pread.
CodeSignature verifyCodeSignature(int fd, const std::string& trustAnchorDir, const SignatureDemands& demands);

// Signs the file at `path` in place with the private key and certificate chain
// (leaf first) in the PEM file `identityPath`, replacing any signature it had.
// On failure, why (the file is then unchanged unless the failure came while
// writing it).
Result<void, std::string> signFile(const std::string& path, const std::string& identityPath,
                                   const std::string& identifier);

// Gives the file at `path` an ad hoc signature (no certificate, no team),
// replacing any signature it had. On failure, why.
Result<void, std::string> signFileAdHoc(const std::string& path, const std::string& identifier);

}  // namespace mosslark
