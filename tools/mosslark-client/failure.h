// Failure: what went wrong, as a message for the user. The error of the
// client's Results (platform/result.h). A plain value.
#pragma once

#include <string>

#include "platform/result.h"

namespace mosslark::client {

struct Failure {
  std::string message;
};

}  // namespace mosslark::client
