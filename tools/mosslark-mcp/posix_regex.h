// A compiled POSIX extended regular expression (regcomp with REG_EXTENDED),
// matched anywhere in a text that may hold NUL bytes. Move-only; one
// instance may be matched from several threads.
#pragma once

#include <memory>
#include <regex.h>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "tools/mosslark-client/failure.h"

namespace mosslark::mcp {

class PosixRegex {
 public:
  // A failure holds the library's description of what is wrong.
  static Result<PosixRegex, client::Failure> compile(const std::string& pattern);

  bool search(std::string_view text) const;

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

}  // namespace mosslark::mcp
