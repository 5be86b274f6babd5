#include "tools/mosslark-client/icon_file_name.h"

namespace mosslark::client {

namespace {

constexpr size_t kStemLimit = 200;

}  // namespace

std::string iconFileName(std::string_view bundleId) {
  std::string stem;
  for (size_t i = 0; i < bundleId.size(); ++i) {
    char c = bundleId[i];
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == 0xc2 && i + 1 < bundleId.size() && static_cast<unsigned char>(bundleId[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(bundleId[i + 1]) <= 0x9f) {
      stem.push_back('_');  // a C1 control character, U+0080..U+009F
      ++i;
      continue;
    }
    bool unsafe = c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f;
    stem.push_back(unsafe ? '_' : c);
  }
  if (stem.size() > kStemLimit) {
    size_t cut = kStemLimit;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xc0) == 0x80) --cut;
    stem.resize(cut);
  }
  if (stem.empty()) stem = "_";
  if (stem.front() == '.') stem.front() = '_';
  return stem + ".png";
}

std::string IconFileNames::nameFor(const std::string& bundleId) {
  if (auto known = byBundleId_.find(bundleId); known != byBundleId_.end()) return known->second;
  const std::string base = iconFileName(bundleId);
  std::string name = base;
  for (int n = 2; byName_.count(name) != 0; ++n) {
    name = base.substr(0, base.size() - 4) + "-" + std::to_string(n) + ".png";
  }
  byName_[name] = bundleId;
  byBundleId_[bundleId] = name;
  return name;
}

}  // namespace mosslark::client
