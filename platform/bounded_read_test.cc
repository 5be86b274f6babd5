/*
 * Runs readFile, readFilePrefix, isRegularFile and readStream on real files, a fifo, devices and
 * pipes. The fixture's tests pass paths, mostly into the temporary directory it owns, while the
 * stream test hands over a pipe's descriptor. Two answers to too much data are told apart:
 * readFile fails with kTooLarge, whereas the prefix and stream readers return the bytes up to the
 * limit.
 */
#include "platform/bounded_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/io.h"
#include "platform/pipe.h"
#include "tests/support/test_support.h"

namespace mosslark {
namespace {

using Kind = FileReadError::Kind;

class BoundedReadTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    testing::writeFile(dir_ / name, content);
    return dir_ / name;
  }

  testing::TempDir dir_;
};

TEST_F(BoundedReadTest, ReadsWholeFilesUpToTheLimit) {
  const std::string big(100000, 'b');
  struct Case {
    std::string content;
    size_t limit;
    bool ok;
  };
  // The limit is inclusive: 10 bytes pass at limit 10 and 11 fail. The 100000-byte content meets
  // the same edge at limits 100000 and 99999.
  const Case cases[] = {
      {"", 10, true}, {"0123456789", 10, true}, {"0123456789!", 10, false}, {big, big.size(), true}, {big, 99999, false},
  };
  for (const Case& c : cases) {
    std::string path = write("file", c.content);
    auto read = readFile(path, c.limit);
    ASSERT_EQ(read.ok(), c.ok) << c.content.size() << " bytes, limit " << c.limit;
    if (c.ok) {
      EXPECT_EQ(read.value(), c.content);
    } else {
      EXPECT_EQ(read.error().kind, Kind::kTooLarge);
      EXPECT_EQ(read.error().description(), "file too large");
    }
  }
}

TEST_F(BoundedReadTest, RefusesWhatIsNoRegularFileWithoutWaiting) {
  const std::string fifo = dir_ / "fifo";
  // Nothing opens this fifo for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir_.path(), std::string("/dev/zero")}) {
    auto read = readFile(path, 10);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error().kind, Kind::kNotRegularFile) << path;
    EXPECT_EQ(read.error().description(), "not a regular file");
    EXPECT_FALSE(readFilePrefix(path, 10).ok()) << path;
    EXPECT_FALSE(isRegularFile(path)) << path;
  }
  auto missing = readFile(dir_ / "missing", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Kind::kOpen);
  EXPECT_EQ(missing.error().errorNumber, ENOENT);
}

TEST_F(BoundedReadTest, AnyKindTakesAPipe) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.ok());
  ASSERT_TRUE(writeFully(pipe.value().writeEnd.get(), "token\n"));
  // End of file comes only once no write end is open; with this one left open, the read would wait
  // for more after the six bytes.
  pipe.value().writeEnd.reset();
  const std::string path = "/proc/self/fd/" + std::to_string(pipe.value().readEnd.get());
  auto read = readFile(path, 100, FileKinds::kAny);
  ASSERT_TRUE(read.ok()) << read.error().description();
  EXPECT_EQ(read.value(), "token\n");
}

TEST_F(BoundedReadTest, PrefixesAreCutAtTheLimit) {
  std::string path = write("status", "Name:\tsh\nUid:\t0\n");
  auto prefix = readFilePrefix(path, 5);
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(prefix.value(), "Name:");
  // A /proc entry says it is empty, and is read all the same.
  auto status = readFilePrefix("/proc/self/status", 4096);
  ASSERT_TRUE(status.ok());
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // "Name:".
  EXPECT_EQ(status.value().rfind("Name:", 0), 0u) << status.value();
}

TEST(ReadStreamTest, KeepsTheLimitAndDrainsAWriterThatHasMore) {
  for (PastTheLimit past : {PastTheLimit::kStop, PastTheLimit::kDrain}) {
    auto pipe = makePipe();
    ASSERT_TRUE(pipe.ok());
    // More than a pipe holds: a drained writer finishes, whatever it writes.
    const std::string sent = past == PastTheLimit::kDrain ? std::string(300000, 'x') : std::string("0123456789");
    std::thread writer([&] {
      EXPECT_TRUE(writeFully(pipe.value().writeEnd.get(), sent));
      pipe.value().writeEnd.reset();
    });
    // Joining here in the kDrain round would deadlock: the writer would sit on a full pipe that
    // nobody reads yet.
    if (past == PastTheLimit::kStop) writer.join();  // all of it in the pipe at once
    StreamRead read = readStream(pipe.value().readEnd.get(), 4, past);
    if (writer.joinable()) writer.join();
    EXPECT_EQ(read.bytes, sent.substr(0, 4));
    EXPECT_TRUE(read.truncated);
    EXPECT_EQ(read.readError, 0);
  }
}

}  // namespace
}  // namespace mosslark
