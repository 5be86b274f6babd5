// Fuzzes the signature block of a signed file: the trailer and code directory
// decoders on the input's bytes, and the block search over a file that holds
// the input. Whatever is accepted must be consistent with the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>

#include "platform/io.h"
#include "platform/signature_block.h"
#include "platform/unique_fd.h"

namespace {

using namespace mosslark;

void require(bool condition) {
  if (!condition) std::abort();
}

void checkDirectory(std::string_view bytes) {
  std::optional<CodeDirectory> directory = decodeCodeDirectory(bytes);
  if (!directory) return;
  require(encodeCodeDirectory(*directory) == bytes);
  require(directory->identifier.size() <= kMaxIdentifierLength);
}

void checkTrailer(std::string_view input) {
  if (input.size() < kTrailerSize) return;
  std::optional<BlockLayout> layout = decodeTrailer(input.substr(input.size() - kTrailerSize), input.size());
  if (!layout) return;
  require(layout->codeLength + layout->blockLength() == input.size());
  require(encodeTrailer(layout->directoryLength, layout->signatureLength) ==
          input.substr(input.size() - kTrailerSize));
}

void checkFile(std::string_view input) {
  UniqueFd file(::memfd_create("signed-file", MFD_CLOEXEC));
  require(file.valid());
  require(writeFully(file.get(), input.data(), input.size()).ok());
  BlockSearch search = readSignatureBlock(file.get());
  if (!search.block) {
    require(!search.problem.empty());
    return;
  }
  const SignatureBlock& block = *search.block;
  require(!search.damaged);
  require(block.layout.codeLength + block.layout.blockLength() == input.size());
  require(block.directory.codeLength == block.layout.codeLength);
  require(input.substr(block.layout.codeLength, block.directoryBytes.size()) == block.directoryBytes);
  require(input.substr(block.layout.codeLength + block.layout.directoryLength, block.signature.size()) ==
          block.signature);
  require(encodeCodeDirectory(block.directory) == block.directoryBytes);
  require(digestFilePrefix(file.get(), block.layout.codeLength).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkDirectory(input);
  checkTrailer(input);
  checkFile(input);
  return 0;
}
