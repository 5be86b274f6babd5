#include "platform/code_signature.h"

namespace mosslark {

CodeSignature inspectCodeSignature(const std::string&, const std::string&) {
  CodeSignature signature;
  signature.problem = "code signatures are not read yet";
  return signature;
}

CodeSignature inspectCodeSignature(int, const std::string&) {
  CodeSignature signature;
  signature.problem = "code signatures are not read yet";
  return signature;
}

std::string signFile(const std::string&, const std::string&, const std::string&) { return "signing is not built yet"; }

std::string signFileAdHoc(const std::string&, const std::string&) { return "signing is not built yet"; }

}  // namespace mosslark
