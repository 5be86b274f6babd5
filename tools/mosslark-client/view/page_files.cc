#include "tools/mosslark-client/view/page_files.h"

namespace mosslark::client {

const PageFile* findPageFile(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const PageFile& file : pageFiles()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace mosslark::client
