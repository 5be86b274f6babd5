#include "relay/agent/agent_property_list.h"

#include <memory>
#include <plist/plist.h>

#include "relay/agent/agent_location.h"

namespace mosslark::relay {

namespace {

struct PlistDeleter {
  void operator()(void* node) const { plist_free(node); }
};
using PlistNode = std::unique_ptr<void, PlistDeleter>;

struct XmlDeleter {
  void operator()(char* xml) const { plist_to_xml_free(xml); }
};

}  // namespace

std::vector<std::string> agentProgramArguments(const std::string& executable, uint16_t port,
                                               const std::optional<std::string>& token) {
  std::vector<std::string> arguments = {executable, "serve", "--port", std::to_string(port)};
  if (token) {
    arguments.push_back("--token");
    arguments.push_back(*token);
  } else {
    arguments.push_back("--no-auth");
  }
  return arguments;
}

std::optional<std::string> agentPropertyListXml(const std::vector<std::string>& programArguments) {
  PlistNode dictionary(plist_new_dict());
  if (!dictionary) return std::nullopt;
  // Each item set below belongs to its parent from then on.
  plist_dict_set_item(dictionary.get(), "Label", plist_new_string(std::string(kAgentLabel).c_str()));
  plist_t array = plist_new_array();
  for (const std::string& argument : programArguments) plist_array_append_item(array, plist_new_string(argument.c_str()));
  plist_dict_set_item(dictionary.get(), "ProgramArguments", array);
  plist_dict_set_item(dictionary.get(), "RunAtLoad", plist_new_bool(1));
  plist_dict_set_item(dictionary.get(), "KeepAlive", plist_new_bool(1));

  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_xml(dictionary.get(), &raw, &length);
  std::unique_ptr<char, XmlDeleter> xml(raw);
  if (!xml || length == 0) return std::nullopt;
  return std::string(xml.get(), length);
}

}  // namespace mosslark::relay
