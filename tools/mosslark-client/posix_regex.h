// A compiled POSIX extended regular expression (regcomp with REG_EXTENDED),
// matched in a text that may hold NUL bytes, without copying it. Move-only;
// one instance may be matched from several threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <regex.h>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"
#include "tools/mosslark-client/failure.h"

namespace mosslark::client {

class PosixRegex {
 public:
  // A failure holds the library's description of what is wrong.
  static Result<PosixRegex, Failure> compile(const std::string& pattern, bool ignoreCase = false);

  // True when the expression matches anywhere in `text`.
  bool search(std::string_view text) const;

  // The first match starting at or after `from` (a byte offset that is not
  // the beginning of a line when above zero), as [begin, end) in `text`.
  std::optional<std::pair<size_t, size_t>> find(std::string_view text, size_t from) const;

 private:
  struct Compiled {
    regex_t regex;
    bool ready = false;  // regcomp succeeded: there is something to free
    ~Compiled() {
      if (ready) ::regfree(&regex);
    }
  };
  explicit PosixRegex(std::shared_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<Compiled> compiled_;
};

}  // namespace mosslark::client
