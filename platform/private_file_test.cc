#include "platform/private_file.h"

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace mosslark {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/private-file-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  static mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  std::string dir_;
};

TEST_F(PrivateFileTest, CreatesOwnerOnlyFileEvenUnderPermissiveOrStrictUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    mode_t old = ::umask(mask);
    std::string path = dir_ + "/new-" + std::to_string(mask);
    EXPECT_TRUE(replaceFilePrivately(path, std::string("a\0b", 3)).ok());
    ::umask(old);
    EXPECT_EQ(modeOf(path), 0600u) << mask;
    EXPECT_EQ(contentOf(path), std::string("a\0b", 3));
  }
}

TEST_F(PrivateFileTest, ReplacesWiderFileWithNewInodeAndLeavesNoTemporary) {
  std::string path = dir_ + "/existing";
  std::ofstream(path) << "old content that is longer";
  ::chmod(path.c_str(), 0644);
  struct stat before {};
  ::stat(path.c_str(), &before);

  EXPECT_TRUE(replaceFilePrivately(path, "new").ok());

  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino) << "the 0644 inode never holds the new content";
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(contentOf(path), "new");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(PrivateFileTest, ReportsFailuresAndCleansUp) {
  auto missingDir = replaceFilePrivately(dir_ + "/no/such/file", "x");
  ASSERT_FALSE(missingDir.ok());
  EXPECT_EQ(missingDir.error().errorNumber, ENOENT);

  fs::create_directory(dir_ + "/occupied");
  auto overDirectory = replaceFilePrivately(dir_ + "/occupied", "x");
  ASSERT_FALSE(overDirectory.ok());
  EXPECT_EQ(overDirectory.error().operation, "rename");
  EXPECT_EQ(entries(), 1u) << "temporary file removed";
}

}  // namespace
}  // namespace mosslark
