// A pipe whose two ends are close-on-exec from birth, so that no child started
// by another thread inherits them.
#pragma once

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace mosslark {

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

Result<Pipe> makePipe();

}  // namespace mosslark
