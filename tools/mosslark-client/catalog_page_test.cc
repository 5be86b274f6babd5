#include "tools/mosslark-client/catalog_page.h"

#include <gtest/gtest.h>

namespace mosslark::client {
namespace {

// A PNG signature followed by one byte, in Base64.
const char* const kPngBase64 = "iVBORw0KGgoA";

TEST(CatalogPageTest, EscapesEveryRemoteText) {
  EXPECT_EQ(htmlEscape("<script>alert('x')</script> & \"q\""),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
  EXPECT_EQ(htmlEscape("a\x1b[2Jb\tc"), "a[2Jb\tc");

  AppCatalog catalog;
  catalog.apps.push_back({"org.example.<b>", "Paint & <i>Draw</i>", "\"paint\"", std::string(kPngBase64)});
  std::string page = catalogPage(catalog, "<host>:1");
  EXPECT_NE(page.find("<title>Apps on &lt;host&gt;:1</title>"), std::string::npos);
  EXPECT_NE(page.find("<td>Paint &amp; &lt;i&gt;Draw&lt;/i&gt;</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("org.example.&lt;b&gt;"), std::string::npos);
  EXPECT_NE(page.find("&quot;paint&quot;"), std::string::npos);
  EXPECT_NE(page.find("src=\"data:image/png;base64,iVBORw0KGgoA\""), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST(CatalogPageTest, EmbedsOnlyIconsThatAreBase64Pngs) {
  AppCatalog catalog;
  catalog.apps.push_back({"a", "A", std::nullopt, std::string("\" onerror=\"alert(1)")});
  catalog.apps.push_back({"b", "B", std::nullopt, std::string("R0lGODlh")});  // a GIF
  catalog.apps.push_back({"c", "C", std::nullopt, std::nullopt});
  std::string page = catalogPage(catalog, "h:1");
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("onerror"), std::string::npos);
  EXPECT_NE(page.find("<p>3 apps</p>"), std::string::npos);
}

TEST(CatalogPageTest, CatalogLinesAreReadLeniently) {
  Result<AppCatalog, Failure> catalog = parseAppCatalog(
      R"({"apps":[{"bundleId":"a","name":"A","processName":"a-bin","icon":"iVBORw0KGgoA"},)"
      R"({"bundleId":"b"},{"name":"no id"},5,{"bundleId":"c","name":7,"icon":null}]})");
  ASSERT_TRUE(catalog) << catalog.error().message;
  ASSERT_EQ(catalog.value().apps.size(), 3u);
  EXPECT_EQ(catalog.value().skipped, 2u);
  EXPECT_EQ(catalog.value().apps[1].name, "b");
  EXPECT_EQ(catalog.value().apps[2].name, "c");
  EXPECT_FALSE(catalog.value().apps[2].iconBase64);
  EXPECT_EQ(catalogTable(catalog.value()),
            "NAME  BUNDLE ID  PROCESS  ICON\n"
            "A     a          a-bin    yes\n"
            "b     b          -        no\n"
            "c     c          -        no\n");
  for (const char* line : {"", "[]", "{}", R"({"apps":{}})", "{\"apps\":["}) {
    EXPECT_FALSE(parseAppCatalog(line)) << line;
  }
}

}  // namespace
}  // namespace mosslark::client
