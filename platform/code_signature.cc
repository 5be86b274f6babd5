/*
 * Writes and checks a signature block at the end of a file: after the code come the encoded code
 * directory, the CMS signature and a trailer with the lengths of both. The signature covers only
 * the directory, and the directory holds the digest of the code, so a full check needs both steps.
 * Both signing functions go through writeSignature and differ in the callable that supplies the
 * CMS. inspectCodeSignature gathers what it can about a file, while verifyCodeSignature stops at
 * the first demand that is not met.
 */
#include "platform/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/io.h"
#include "platform/signature_block.h"
#include "platform/signature_cms.h"
#include "platform/signature_trust_store.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace mosslark {

namespace {

UniqueFd openFile(const std::string& path, int flags) {
  return UniqueFd(retryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC); }));
}

// pwrite may take fewer bytes than offered: if 60 of 100 bytes go in at offset 1000, the next turn
// writes 40 at 1060. A result of 0 counts as failure, or the loop could go on for ever.
bool writeAt(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t written = retryOnEintr([&] { return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)); });
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
    offset += static_cast<uint64_t>(written);
  }
  return true;
}

std::string identifierProblem(const std::string& identifier) {
  if (identifier.empty()) return "the identifier must not be empty";
  if (identifier.size() > kMaxIdentifierLength) return "the identifier is too long";
  // As unsigned char, bytes from 0x80 up stay above 0x20, so UTF-8 text passes; a signed char
  // would make them negative and refuse them as control characters.
  for (unsigned char c : identifier) {
    if (c < 0x20 || c == 0x7f) return "the identifier must not hold control characters";
  }
  return std::string();
}

// Appends a new block to the file at `path`, over any block it already has.
// `signature` turns the code directory into the DER CMS (empty for ad hoc).
template <typename SignDirectory>
Result<void, std::string> writeSignature(const std::string& path, const std::string& identifier,
                                         SignDirectory signature) {
  if (std::string problem = identifierProblem(identifier); !problem.empty()) return problem;
  UniqueFd fd = openFile(path, O_RDWR);
  if (!fd) return path + ": " + errnoError("open").description();
  BlockSearch existing = readSignatureBlock(fd.get());
  // Going on would take the code length from the end of the file and so count the damaged bytes as
  // code.
  if (existing.damaged) return path + ": the file ends in a damaged signature block";
  uint64_t codeLength = 0;
  if (existing.block) {
    // Signing again replaces the block: 5000 bytes of code with a 900-byte block give 5000 here,
    // the same as the bare code would below.
    codeLength = existing.block->layout.codeLength;
  } else {
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) return path + ": " + errnoError("lseek").description();
    codeLength = static_cast<uint64_t>(end);
  }
  CodeDirectory directory;
  directory.identifier = identifier;
  directory.codeLength = codeLength;
  std::optional<Sha256Digest> digest = digestFilePrefix(fd.get(), codeLength);
  if (!digest) return path + ": cannot read the file";
  directory.digest = *digest;
  std::string directoryBytes = encodeCodeDirectory(directory);
  std::string problem;
  // No value means failure, with the reason in `problem`; an empty string is a success without a
  // CMS. The file is still untouched at this point.
  std::optional<std::string> cms = signature(directoryBytes, problem);
  if (!cms) return problem;
  std::string block = directoryBytes + *cms + encodeTrailer(directoryBytes.size(), cms->size());
  // The first step that changes the file. Without it, a new block shorter than the old one would
  // leave old bytes behind its trailer.
  if (retryOnEintr([&] { return ::ftruncate(fd.get(), static_cast<off_t>(codeLength)); }) != 0)
    return path + ": " + errnoError("ftruncate").description();
  if (!writeAt(fd.get(), block, codeLength)) return path + ": " + errnoError("write").description();
  return {};
}

// What the block says, before anything is checked.
void describeBlock(const SignatureBlock& block, CodeSignature& result) {
  result.present = true;
  result.identifier = block.directory.identifier;
  result.codeLength = block.layout.codeLength;
  result.signatureLength = block.layout.signatureLength;
  result.adHoc = block.signature.empty();
}

// Hashes the code before the block; why it does not match, or none.
std::optional<std::string> codeDigestProblem(int fd, const SignatureBlock& block) {
  // Only the bytes before the block are hashed, since the digest is stored inside the block and
  // cannot cover itself.
  std::optional<Sha256Digest> digest = digestFilePrefix(fd, block.layout.codeLength);
  if (!digest) return "cannot read the file";
  if (*digest != block.directory.digest) return "the code has been modified since it was signed";
  return std::nullopt;
}

}  // namespace

CodeSignature inspectCodeSignature(int fd, const std::string& trustAnchorDir) {
  CodeSignature result;
  BlockSearch search = readSignatureBlock(fd);
  if (!search.block) {
    result.problem = search.problem;
    return result;
  }
  const SignatureBlock& block = *search.block;
  describeBlock(block, result);

  std::optional<std::string> digestProblem = codeDigestProblem(fd, block);
  result.codeHashed = true;

  // An ad hoc block names no signer, so its validity rests on the digest alone: it says that the
  // code is unchanged, not who signed it.
  if (!result.adHoc) {
    SignerCheck signer = checkDetachedSignature(block.signature, block.directoryBytes, loadTrustAnchors(trustAnchorDir));
    result.team = signer.team;
    result.authorities = std::move(signer.authorities);
    if (!signer.valid) {
      // The signer is checked even when the digest is wrong, so team and authorities are still
      // filled in. If both fail, the digest problem is the one reported.
      result.problem = digestProblem.value_or(signer.problem);
      return result;
    }
  }
  if (digestProblem) {
    result.problem = *digestProblem;
    return result;
  }
  result.valid = true;
  return result;
}

CodeSignature inspectCodeSignature(const std::string& path, const std::string& trustAnchorDir) {
  UniqueFd fd = openFile(path, O_RDONLY);
  if (!fd) {
    CodeSignature result;
    result.problem = path + ": " + errnoError("open").description();
    return result;
  }
  return inspectCodeSignature(fd.get(), trustAnchorDir);
}

// The cheap checks come first and the hashing of the whole code last, so a file refused for its
// size, identifier or signer is never read through.
CodeSignature verifyCodeSignature(int fd, const std::string& trustAnchorDir, const SignatureDemands& demands) {
  CodeSignature result;
  // Returns a copy of the result with the fields filled in so far, so the caller can still see the
  // identifier or team of a refused file.
  auto refuse = [&](std::string why) {
    result.valid = false;
    result.problem = std::move(why);
    return result;
  };
  const std::string tooLarge = "the code is larger than " + std::to_string(demands.maxCodeLength) + " bytes";
  struct stat status {};
  if (::fstat(fd, &status) != 0) return refuse("cannot read the file: " + errnoError("fstat").description());
  const uint64_t largestBlock = kMaxDirectoryLength + kMaxSignatureLength + kTrailerSize;
  const uint64_t fileSize = static_cast<uint64_t>(status.st_size);
  // A coarse limit before the block is read; the exact one follows once codeLength is known. The
  // first comparison keeps the unsigned subtraction from wrapping: with a file of 100 bytes and a
  // largest block of 500, it would give a huge number.
  if (fileSize > largestBlock && fileSize - largestBlock > demands.maxCodeLength) return refuse(tooLarge);

  BlockSearch search = readSignatureBlock(fd);
  if (!search.block) return refuse(search.problem);
  const SignatureBlock& block = *search.block;
  describeBlock(block, result);
  if (result.codeLength > demands.maxCodeLength) return refuse(tooLarge);
  if (result.identifier != demands.identifier) return refuse("signed as " + result.identifier + ", not " + demands.identifier);
  if (result.adHoc) return refuse("the signature is ad hoc");

  SignerCheck signer = checkDetachedSignature(block.signature, block.directoryBytes, loadTrustAnchors(trustAnchorDir));
  result.team = signer.team;
  result.authorities = std::move(signer.authorities);
  if (!signer.valid) return refuse(signer.problem);
  // An optional without a value differs from every string, so a signer without a team is refused
  // whatever team is demanded.
  if (result.team != demands.team) {
    return refuse("signed by team " + result.team.value_or("(none)") + ", not " + demands.team);
  }

  std::optional<std::string> digestProblem = codeDigestProblem(fd, block);
  // Set before the outcome is looked at: it does not say that the digest matched, which only
  // `valid` does.
  result.codeHashed = true;
  if (digestProblem) return refuse(*digestProblem);
  result.valid = true;
  return result;
}

Result<void, std::string> signFile(const std::string& path, const std::string& identityPath,
                                   const std::string& identifier) {
  std::string problem;
  // Loaded before the file is opened, so an identity that cannot be used leaves the file as it
  // was.
  std::optional<SigningIdentity> identity = loadSigningIdentity(identityPath, problem);
  if (!identity) return problem;
  return writeSignature(path, identifier, [&](const std::string& directory, std::string& why) {
    return signDetached(*identity, directory, why);
  });
}

Result<void, std::string> signFileAdHoc(const std::string& path, const std::string& identifier) {
  return writeSignature(path, identifier,
                        [](const std::string&, std::string&) { return std::optional<std::string>(std::string()); });
}

}  // namespace mosslark
