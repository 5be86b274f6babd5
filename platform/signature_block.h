// The signature block appended to a signed file, and the code directory it
// carries. Layout, from the end of the file backwards:
//
//   [code: every byte the signature covers]
//   [code directory]      kDirectoryMagic, version, hash type, code length,
//                         SHA-256 of the code, identifier length, identifier
//   [CMS signature, DER]  absent (length 0) for an ad hoc signature
//   [trailer]             version, reserved, directory length, signature
//                         length, kTrailerMagic (fixed size: kTrailerSize)
//
// Integers are big-endian. Stateless; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mosslark {

inline constexpr std::string_view kTrailerMagic = "~MossLark signature appended~\n";
inline constexpr uint32_t kSignatureFormatVersion = 1;
inline constexpr size_t kTrailerSize = 4 + 4 + 8 + 8 + kTrailerMagic.size();

inline constexpr std::string_view kDirectoryMagic = "MLCD";
inline constexpr uint32_t kHashTypeSha256 = 1;
inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kMaxIdentifierLength = 1024;
inline constexpr size_t kMaxDirectoryLength = 4 + 4 + 4 + 8 + kDigestSize + 4 + kMaxIdentifierLength;
inline constexpr size_t kMaxSignatureLength = 1 << 20;

using Sha256Digest = std::array<unsigned char, kDigestSize>;

// What the code directory says about the code before the block.
struct CodeDirectory {
  std::string identifier;
  uint64_t codeLength = 0;
  Sha256Digest digest{};
};

// The directory's bytes, as they are signed and stored.
std::string encodeCodeDirectory(const CodeDirectory& directory);
// None unless `bytes` is exactly one well-formed directory of this version
// (an identifier with a control character in it is not well formed).
std::optional<CodeDirectory> decodeCodeDirectory(std::string_view bytes);

// Where the parts of a block lie in a file of a given size.
struct BlockLayout {
  uint64_t codeLength = 0;  // also the offset of the directory
  uint64_t directoryLength = 0;
  uint64_t signatureLength = 0;
  uint64_t blockLength() const { return directoryLength + signatureLength + kTrailerSize; }
};

std::string encodeTrailer(uint64_t directoryLength, uint64_t signatureLength);
// Reads a trailer (the last kTrailerSize bytes of a file of `fileSize` bytes);
// none when the magic, version or lengths do not fit such a file.
std::optional<BlockLayout> decodeTrailer(std::string_view trailer, uint64_t fileSize);

// A signature block read from an open file.
struct SignatureBlock {
  BlockLayout layout;
  CodeDirectory directory;
  std::string directoryBytes;  // as signed
  std::string signature;       // DER CMS; empty when ad hoc
};

// Outcome of looking for a block: none when the file has no block at all;
// `damaged` when it ends in a trailer whose block cannot be read or parsed.
struct BlockSearch {
  std::optional<SignatureBlock> block;
  bool damaged = false;
  std::string problem;
};

// Looks for the block at the end of the open file `fd` (pread: the offset is
// left alone).
BlockSearch readSignatureBlock(int fd);

// SHA-256 of the first `length` bytes of the open file `fd`; none on a read
// error or a file shorter than `length`.
std::optional<Sha256Digest> digestFilePrefix(int fd, uint64_t length);

}  // namespace mosslark
