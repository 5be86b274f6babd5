// Fuzzes the launchctl stand-in's property list reader with XML and binary
// lists: a definition it accepts must hold what the service unit is made of.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/launchctl/service_definition.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosslark::launchctl;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = parseServiceDefinition(input);
  if (!parsed) {
    require(!parsed.error().message.empty());
    return 0;
  }
  const ServiceDefinition& definition = parsed.value();
  require(!definition.label.empty());
  require(!definition.programArguments.empty());
  require(!definition.programArguments.front().empty() && definition.programArguments.front()[0] == '/');
  return 0;
}
