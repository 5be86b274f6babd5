// The `codesign` stand-in's command line: what a run asks for, and running it.
//
//   codesign --verify [--strict] PATH...          exit 0 when every file's signature is valid
//   codesign -d [-v] [--verbose[=N]] PATH...      details on standard error
//   codesign --sign IDENTITY.pem|- [--identifier ID] [--force] PATH...
//
// Short options may be grouped ("-dv"); "-v" means --verify unless "-d" is
// given, when it means --verbose. `--trust-anchors DIR` replaces the system's
// trust-anchor directory (for tests). Stateless; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mosslark::codesign {

enum class Action { kVerify, kDisplay, kSign };

struct Request {
  Action action = Action::kVerify;
  std::vector<std::string> paths;
  std::string identity;    // for kSign: a PEM file, or "-" for ad hoc
  std::optional<std::string> identifier;
  std::string trustAnchorDir;
};

// The request, or none with the reason in `problem`.
std::optional<Request> parseRequest(const std::vector<std::string>& arguments, const std::string& defaultTrustAnchorDir,
                                    std::string& problem);

// What a run printed and its exit status.
struct Outcome {
  int exitStatus = 0;
  std::string standardOutput;
  std::string standardError;
};

Outcome runRequest(const Request& request);

// The whole program: usage errors exit with status 2.
Outcome runCodesignTool(const std::vector<std::string>& arguments, const std::string& defaultTrustAnchorDir);

}  // namespace mosslark::codesign
