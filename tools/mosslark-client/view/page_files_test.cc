#include "tools/mosslark-client/view/page_files.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace mosslark::client {
namespace {

TEST(PageFilesTest, ThePageAndWhatItLoadsAreBuiltIn) {
  const PageFile* index = findPageFile("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index, findPageFile("/index.html"));
  EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
  EXPECT_EQ(index->content.substr(0, 15), "<!DOCTYPE html>");
  // Everything the page refers to is one of the files built in.
  const std::string html(index->content);
  std::regex reference(R"((?:src|href)="([^"]*)\")");
  int references = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it) {
    const std::string target = (*it)[1];
    EXPECT_NE(findPageFile(target), nullptr) << target;
    ++references;
  }
  EXPECT_GE(references, 3);
  EXPECT_EQ(findPageFile("/view.js")->contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(findPageFile("/view.css")->contentType, "text/css; charset=utf-8");
  EXPECT_EQ(findPageFile("/nothing.js"), nullptr);
  EXPECT_EQ(findPageFile("/../view.js"), nullptr);
}

TEST(PageFilesTest, NoFileLoadsAnythingFromAnotherSite) {
  for (const PageFile& file : pageFiles()) {
    std::string text(file.content);
    // The SVG namespace names a standard; it is never fetched.
    for (size_t at; (at = text.find("http://www.w3.org/2000/svg")) != std::string::npos;) text.erase(at, 26);
    EXPECT_EQ(text.find("http://"), std::string::npos) << file.path;
    EXPECT_EQ(text.find("https://"), std::string::npos) << file.path;
    EXPECT_EQ(text.find("@import"), std::string::npos) << file.path;
    EXPECT_EQ(text.find("src=\"//"), std::string::npos) << file.path;
  }
}

}  // namespace
}  // namespace mosslark::client
