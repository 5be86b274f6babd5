// Fuzzes the checks an update handshake's fields pass before any byte of the
// build is read: the character rule of version texts and the version order
// (compared with a plain reference of the documented rule), and the whole
// sequence on a decoded handshake.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/version_text.h"
#include "relay/update/update_offer.h"
#include "relay/update/version_triple.h"
#include "wire/handshake.h"
#include "wire/protocol.h"

namespace {

using namespace mosslark;
using namespace mosslark::relay;

void require(bool condition) {
  if (!condition) std::abort();
}

// The documented rule, written out the slow way: split at ".", leave out empty
// parts, the first three parts as decimal numbers, anything else 0.
VersionTriple referenceTriple(std::string_view text) {
  VersionTriple triple{0, 0, 0};
  size_t index = 0;
  size_t start = 0;
  while (start <= text.size() && index < 3) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!part.empty()) {
      __int128 value = 0;
      bool numeric = true;
      for (char c : part) {
        if (c < '0' || c > '9') {
          numeric = false;
          break;
        }
        value = value * 10 + (c - '0');
        if (value > INT64_MAX) {
          numeric = false;
          break;
        }
      }
      triple[index++] = numeric ? static_cast<int64_t>(value) : 0;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return triple;
}

// ASCII text passes the character rule exactly when it is digits and dots.
void checkCharacterRule(std::string_view text) {
  bool ascii = true, digitsAndDots = true;
  for (unsigned char c : text) {
    if (c >= 0x80) ascii = false;
    if (!(c == '.' || (c >= '0' && c <= '9'))) digitsAndDots = false;
  }
  bool passes = isNumericOrDotText(text);
  if (ascii) require(passes == digitsAndDots);
}

// The checks an update offer passes, on a decoded handshake against the
// running version: an offer that may go ahead is complete, within bounds and
// strictly newer; the version order is never both newer and older.
void checkOffer(std::string_view line, std::string_view current) {
  std::optional<wire::Handshake> handshake = wire::decodeHandshake(line);
  if (!handshake) return;
  const std::string running(current);
  std::optional<std::string> refusal = updateOfferRefusal(*handshake, true, running);
  require(updateOfferRefusal(*handshake, false, running) == "update requires a relay started with --token");
  if (!refusal) {
    require(handshake->version && isNumericOrDotText(*handshake->version));
    require(handshake->size && *handshake->size >= 1 &&
            static_cast<uint64_t>(*handshake->size) <= wire::kLargestUpdateBytes);
    require(handshake->sha256.has_value());
    require(versionTriple(*handshake->version) > versionTriple(running));
  }
  if (!handshake->version) return;
  VersionTriple offered = versionTriple(*handshake->version);
  VersionTriple runningTriple = versionTriple(running);
  require(!(offered > runningTriple && runningTriple > offered));
  require((offered > runningTriple) == (runningTriple < offered));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input is "offered\ncurrent" or a handshake line then the current version.
  size_t feed = input.find('\n');
  std::string_view first = input.substr(0, feed);
  std::string_view second = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);

  for (std::string_view text : {first, second}) {
    checkCharacterRule(text);
    require(versionTriple(text) == referenceTriple(text));
  }
  checkOffer(first, second);
  return 0;
}
