#include <unistd.h>

#include "platform/build_config.h"
#include "platform/io.h"
#include "tools/codesign/codesign_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  mosslark::codesign::Outcome outcome = mosslark::codesign::runCodesignTool(arguments, mosslark::build::kTrustAnchorDir);
  mosslark::writeFully(STDOUT_FILENO, outcome.standardOutput);
  mosslark::writeFully(STDERR_FILENO, outcome.standardError);
  return outcome.exitStatus;
}
