#include "platform/signature_block.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/io.h"
#include "platform/openssl_handles.h"
#include "platform/system_error.h"

namespace mosslark {

namespace {

void appendBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Reads big-endian integers from the front of a byte range.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool take(int size, uint64_t& value) {
    if (bytes_.size() < static_cast<size_t>(size)) return false;
    value = 0;
    for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes_[i]);
    bytes_.remove_prefix(size);
    return true;
  }
  bool take(size_t size, std::string_view& out) {
    if (bytes_.size() < size) return false;
    out = bytes_.substr(0, size);
    bytes_.remove_prefix(size);
    return true;
  }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// Reads exactly `size` bytes at `offset`; false on an error or an early end.
bool readAt(int fd, char* buffer, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t got = retryOnEintr([&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
    if (got <= 0) return false;
    buffer += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

std::string encodeCodeDirectory(const CodeDirectory& directory) {
  std::string out;
  out.append(kDirectoryMagic);
  appendBigEndian(out, kSignatureFormatVersion, 4);
  appendBigEndian(out, kHashTypeSha256, 4);
  appendBigEndian(out, directory.codeLength, 8);
  out.append(reinterpret_cast<const char*>(directory.digest.data()), directory.digest.size());
  appendBigEndian(out, directory.identifier.size(), 4);
  out.append(directory.identifier);
  return out;
}

std::optional<CodeDirectory> decodeCodeDirectory(std::string_view bytes) {
  Reader reader(bytes);
  std::string_view magic;
  uint64_t version = 0, hashType = 0, identifierLength = 0;
  CodeDirectory directory;
  std::string_view digest, identifier;
  if (!reader.take(kDirectoryMagic.size(), magic) || magic != kDirectoryMagic) return std::nullopt;
  if (!reader.take(4, version) || version != kSignatureFormatVersion) return std::nullopt;
  if (!reader.take(4, hashType) || hashType != kHashTypeSha256) return std::nullopt;
  if (!reader.take(8, directory.codeLength)) return std::nullopt;
  if (!reader.take(kDigestSize, digest)) return std::nullopt;
  if (!reader.take(4, identifierLength) || identifierLength > kMaxIdentifierLength) return std::nullopt;
  if (!reader.take(static_cast<size_t>(identifierLength), identifier) || !reader.empty()) return std::nullopt;
  // Control characters could forge lines of the details that tools print.
  for (unsigned char c : identifier) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::copy(digest.begin(), digest.end(), directory.digest.begin());
  directory.identifier = identifier;
  return directory;
}

std::string encodeTrailer(uint64_t directoryLength, uint64_t signatureLength) {
  std::string out;
  appendBigEndian(out, kSignatureFormatVersion, 4);
  appendBigEndian(out, 0, 4);
  appendBigEndian(out, directoryLength, 8);
  appendBigEndian(out, signatureLength, 8);
  out.append(kTrailerMagic);
  return out;
}

std::optional<BlockLayout> decodeTrailer(std::string_view trailer, uint64_t fileSize) {
  if (trailer.size() != kTrailerSize || fileSize < kTrailerSize) return std::nullopt;
  if (trailer.substr(kTrailerSize - kTrailerMagic.size()) != kTrailerMagic) return std::nullopt;
  Reader reader(trailer);
  uint64_t version = 0, reserved = 0;
  BlockLayout layout;
  reader.take(4, version);
  reader.take(4, reserved);
  reader.take(8, layout.directoryLength);
  reader.take(8, layout.signatureLength);
  if (version != kSignatureFormatVersion || reserved != 0) return std::nullopt;
  if (layout.directoryLength == 0 || layout.directoryLength > kMaxDirectoryLength) return std::nullopt;
  if (layout.signatureLength > kMaxSignatureLength) return std::nullopt;
  if (layout.blockLength() > fileSize) return std::nullopt;
  layout.codeLength = fileSize - layout.blockLength();
  return layout;
}

BlockSearch readSignatureBlock(int fd) {
  BlockSearch search;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    search.problem = "cannot read the file: " + errnoError("fstat").description();
    return search;
  }
  uint64_t fileSize = static_cast<uint64_t>(status.st_size);
  std::string trailer(kTrailerSize, '\0');
  if (fileSize < kTrailerSize || !readAt(fd, trailer.data(), kTrailerSize, fileSize - kTrailerSize) ||
      trailer.substr(kTrailerSize - kTrailerMagic.size()) != kTrailerMagic) {
    search.problem = "code object is not signed at all";
    return search;
  }
  search.damaged = true;
  search.problem = "signature block is damaged";
  std::optional<BlockLayout> layout = decodeTrailer(trailer, fileSize);
  if (!layout) return search;
  SignatureBlock block;
  block.layout = *layout;
  block.directoryBytes.resize(layout->directoryLength);
  block.signature.resize(layout->signatureLength);
  if (!readAt(fd, block.directoryBytes.data(), block.directoryBytes.size(), layout->codeLength)) return search;
  if (!readAt(fd, block.signature.data(), block.signature.size(), layout->codeLength + layout->directoryLength))
    return search;
  std::optional<CodeDirectory> directory = decodeCodeDirectory(block.directoryBytes);
  if (!directory || directory->codeLength != layout->codeLength) return search;
  block.directory = std::move(*directory);
  search.block = std::move(block);
  search.damaged = false;
  search.problem.clear();
  return search;
}

std::optional<Sha256Digest> digestFilePrefix(int fd, uint64_t length) {
  openssl::DigestContextPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(1 << 20);
  uint64_t offset = 0;
  while (offset < length) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
    if (!readAt(fd, buffer.data(), chunk, offset)) return std::nullopt;
    if (EVP_DigestUpdate(context.get(), buffer.data(), chunk) != 1) return std::nullopt;
    offset += chunk;
  }
  Sha256Digest digest{};
  unsigned int digestLength = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &digestLength) != 1 || digestLength != kDigestSize)
    return std::nullopt;
  return digest;
}

}  // namespace mosslark
