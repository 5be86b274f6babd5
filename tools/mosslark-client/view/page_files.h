// The browser view's page: its HTML, style sheet and script, built into the
// program from tools/mosslark-client/view/page (see embed_page.cmake), so no
// file on the disk and nothing from another site is ever served. Immutable;
// thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace mosslark::client {

struct PageFile {
  std::string_view path;         // "/index.html"
  std::string_view contentType;  // "text/html; charset=utf-8"
  std::string_view content;
};

const std::vector<PageFile>& pageFiles();

// The file served at `path` ("/" is /index.html), or none.
const PageFile* findPageFile(std::string_view path);

}  // namespace mosslark::client
