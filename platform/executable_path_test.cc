#include "platform/executable_path.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace mosslark {
namespace {

namespace fs = std::filesystem;

class ExecutablePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/exepath.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = fs::canonical(pattern);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  fs::path previous_;
};

TEST_F(ExecutablePathTest, BareNameJoinsWorkingDirectoryEvenWhenMissing) {
  EXPECT_EQ(resolveStartPath("mosslark-relay"), (dir_ / "mosslark-relay").string());
}

TEST_F(ExecutablePathTest, SymbolicLinksResolveToTheirTarget) {
  fs::create_directory(dir_ / "real");
  { FILE* f = std::fopen((dir_ / "real" / "tool").c_str(), "w"); std::fclose(f); }
  fs::create_directory_symlink(dir_ / "real", dir_ / "alias");
  fs::create_symlink("real/tool", dir_ / "link");
  EXPECT_EQ(resolveStartPath("link"), (dir_ / "real" / "tool").string());
  EXPECT_EQ(resolveStartPath("./alias/tool"), (dir_ / "real" / "tool").string());
  EXPECT_EQ(resolveStartPath((dir_ / "alias" / ".." / "link").string()), (dir_ / "real" / "tool").string());
  EXPECT_EQ(resolveStartPath("alias/missing/x"), (dir_ / "real" / "missing" / "x").string());
}

TEST_F(ExecutablePathTest, AbsolutePathStandsByItself) {
  EXPECT_EQ(resolveStartPath("/nonexistent/dir/../tool"), "/nonexistent/tool");
}

TEST(RunningExecutablePathTest, NamesThisTestBinary) {
  auto path = runningExecutablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_NE(path->find("platform_test"), std::string::npos);
}

}  // namespace
}  // namespace mosslark
