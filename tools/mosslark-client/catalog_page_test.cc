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
  // Wide characters take two columns; a terminal's width cuts the widest columns.
  Result<AppCatalog, Failure> wide = parseAppCatalog(
      R"({"apps":[{"bundleId":"org.example.Calendar","name":"\u65e5\u672c\u8a9e\u306e\u30ab\u30ec\u30f3\u30c0\u30fc","processName":"cal"},)"
      R"({"bundleId":"b","name":"Plain"}]})");
  ASSERT_TRUE(wide);
  EXPECT_EQ(catalogTable(wide.value()),
            "NAME                BUNDLE ID             PROCESS  ICON\n"
            "\u65e5\u672c\u8a9e\u306e\u30ab\u30ec\u30f3\u30c0\u30fc  org.example.Calendar  cal      no\n"
            "Plain               b                     -        no\n");
  EXPECT_EQ(catalogTable(wide.value(), 40),
            "NAME         BUNDLE ID     PROCESS  ICON\n"
            "\u65e5\u672c\u8a9e\u306e\u30ab\u2026  org.example\u2026  cal      no\n"
            "Plain        b             -        no\n");
  for (const char* line : {"", "[]", "{}", R"({"apps":{}})", "{\"apps\":["}) {
    EXPECT_FALSE(parseAppCatalog(line)) << line;
  }
}

}  // namespace
}  // namespace mosslark::client
