#include "tools/codesign/codesign_command.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/code_signature.h"
#include "platform/executable_path.h"
#include "platform/io.h"
#include "platform/unique_fd.h"

namespace mosslark::codesign {

namespace {

constexpr const char* kUsage =
    "Usage: codesign --verify [--strict] PATH...\n"
    "       codesign -d [-v] [--verbose[=N]] PATH...\n"
    "       codesign --sign IDENTITY.pem|- [--identifier ID] [--force] PATH...\n"
    "       (any of them with --trust-anchors DIR)\n";

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "ELF 64-bit" or "ELF 32-bit" for ELF files, "generic" for anything else.
std::string fileFormat(const std::string& path) {
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  unsigned char head[5] = {};
  if (fd && retryOnEintr([&] { return ::pread(fd.get(), head, sizeof head, 0); }) == sizeof head &&
      head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
    if (head[4] == 2) return "ELF 64-bit";
    if (head[4] == 1) return "ELF 32-bit";
  }
  return "generic";
}

// One details value on one line: control characters (a line feed above all,
// which could forge a line that readers look for) are written as \xNN.
std::string oneLine(const std::string& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      text += "\\x";
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 15]);
    } else {
      text.push_back(static_cast<char>(c));
    }
  }
  return text;
}

void verifyFile(const std::string& path, const Request& request, Outcome& outcome) {
  CodeSignature signature = inspectCodeSignature(path, request.trustAnchorDir);
  if (signature.valid) return;
  outcome.standardError += oneLine(path) + ": " + oneLine(signature.problem) + "\n";
  outcome.exitStatus = 1;
}

void displayFile(const std::string& path, const Request& request, Outcome& outcome) {
  CodeSignature signature = inspectCodeSignature(path, request.trustAnchorDir);
  if (!signature.present) {
    outcome.standardError += oneLine(path) + ": " + oneLine(signature.problem) + "\n";
    outcome.exitStatus = 1;
    return;
  }
  std::string& err = outcome.standardError;
  err += "Executable=" + oneLine(resolveStartPath(path)) + "\n";
  err += "Identifier=" + oneLine(signature.identifier) + "\n";
  err += "Format=" + fileFormat(path) + "\n";
  err += "CodeDirectory v=1 size=" + std::to_string(signature.codeLength) + " hashes=1 location=appended\n";
  err += "Hash type=sha256 size=32\n";
  if (signature.adHoc) {
    err += "Signature=adhoc\n";
  } else {
    err += "Signature size=" + std::to_string(signature.signatureLength) + "\n";
    for (const std::string& authority : signature.authorities) err += "Authority=" + oneLine(authority) + "\n";
  }
  err += "TeamIdentifier=" + oneLine(signature.team.value_or("not set")) + "\n";
  if (!signature.valid) err += "Validity=invalid (" + oneLine(signature.problem) + ")\n";
}

void signOne(const std::string& path, const Request& request, Outcome& outcome) {
  std::string identifier = request.identifier.value_or(baseName(path));
  Result<void, std::string> signature = request.identity == "-" ? signFileAdHoc(path, identifier)
                                                                : signFile(path, request.identity, identifier);
  if (signature) return;
  outcome.standardError += path + ": " + signature.error() + "\n";
  outcome.exitStatus = 1;
}

}  // namespace

std::optional<Request> parseRequest(const std::vector<std::string>& arguments, const std::string& defaultTrustAnchorDir,
                                    std::string& problem) {
  Request request;
  request.trustAnchorDir = defaultTrustAnchorDir;
  bool verify = false, display = false, sign = false, shortV = false;
  auto valueAfter = [&](size_t& i, const std::string& option) -> std::optional<std::string> {
    if (i + 1 >= arguments.size()) {
      problem = "option " + option + " needs a value";
      return std::nullopt;
    }
    return arguments[++i];
  };
  bool onlyPaths = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (onlyPaths || argument.empty() || argument[0] != '-' || argument == "-") {
      request.paths.push_back(argument);
    } else if (argument == "--") {
      onlyPaths = true;
    } else if (argument == "--verify") {
      verify = true;
    } else if (argument == "--display") {
      display = true;
    } else if (argument == "--strict" || argument.starts_with("--strict=") || argument == "--force" ||
               argument == "--verbose" || argument.starts_with("--verbose=")) {
      // Checks are always strict, signing always replaces, and details are
      // always in full.
    } else if (argument == "--sign" || argument == "-s") {
      auto value = valueAfter(i, argument);
      if (!value) return std::nullopt;
      sign = true;
      request.identity = *value;
    } else if (argument == "--identifier" || argument == "-i") {
      auto value = valueAfter(i, argument);
      if (!value) return std::nullopt;
      request.identifier = *value;
    } else if (argument == "--trust-anchors") {
      auto value = valueAfter(i, argument);
      if (!value) return std::nullopt;
      request.trustAnchorDir = *value;
    } else if (argument[1] != '-') {
      for (char flag : argument.substr(1)) {
        if (flag == 'd') {
          display = true;
        } else if (flag == 'v') {
          shortV = true;
        } else if (flag == 'f') {
        } else {
          problem = std::string("unknown option -") + flag;
          return std::nullopt;
        }
      }
    } else {
      problem = "unknown option " + argument;
      return std::nullopt;
    }
  }
  if (shortV && !display) verify = true;
  if (int(verify) + int(display) + int(sign) != 1) {
    problem = "give exactly one of --verify, -d or --sign";
    return std::nullopt;
  }
  if (request.paths.empty()) {
    problem = "no file given";
    return std::nullopt;
  }
  if (sign && request.identity.empty()) {
    problem = "--sign needs an identity file or -";
    return std::nullopt;
  }
  request.action = verify ? Action::kVerify : display ? Action::kDisplay : Action::kSign;
  return request;
}

Outcome runRequest(const Request& request) {
  Outcome outcome;
  for (const std::string& path : request.paths) {
    switch (request.action) {
      case Action::kVerify: verifyFile(path, request, outcome); break;
      case Action::kDisplay: displayFile(path, request, outcome); break;
      case Action::kSign: signOne(path, request, outcome); break;
    }
  }
  return outcome;
}

Outcome runCodesignTool(const std::vector<std::string>& arguments, const std::string& defaultTrustAnchorDir) {
  std::string problem;
  std::optional<Request> request = parseRequest(arguments, defaultTrustAnchorDir, problem);
  if (!request) {
    Outcome outcome;
    outcome.exitStatus = 2;
    outcome.standardError = "codesign: " + problem + "\n" + kUsage;
    return outcome;
  }
  return runRequest(*request);
}

}  // namespace mosslark::codesign
