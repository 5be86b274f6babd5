#include "tools/mosslark-mcp/posix_regex.h"

namespace mosslark::mcp {

Result<PosixRegex, client::Failure> PosixRegex::compile(const std::string& pattern) {
  if (pattern.find('\0') != std::string::npos) return client::Failure{"the pattern holds a NUL character"};
  auto compiled = std::make_shared<Compiled>();
  int rc = ::regcomp(&compiled->regex, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    char text[256];
    ::regerror(rc, &compiled->regex, text, sizeof text);
    return client::Failure{text};
  }
  compiled->ready = true;
  return PosixRegex(std::move(compiled));
}

bool PosixRegex::search(std::string_view text) const {
  // REG_STARTEND: the range given, NUL bytes and all, without a copy.
  regmatch_t range[1];
  range[0].rm_so = 0;
  range[0].rm_eo = static_cast<regoff_t>(text.size());
  return ::regexec(&compiled_->regex, text.data(), 1, range, REG_STARTEND) == 0;
}

}  // namespace mosslark::mcp
