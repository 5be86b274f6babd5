#include "platform/journal_access.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace mosslark {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";

class JournalDirectories {
 public:
  JournalDirectories() {
    char pattern[] = "/tmp/journal-access-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  ~JournalDirectories() { fs::remove_all(root_); }
  std::string run() const { return root_ + "/run"; }
  std::string var() const { return root_ + "/var"; }
  void add(const std::string& relative) {
    fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "LPKSHHRH";
  }
  void addDirectory(const std::string& relative) { fs::create_directories(fs::path(root_) / relative); }

 private:
  std::string root_;
};

// Run as root, every file is readable: these cases are about which files
// count. Unreadable files are covered by the log tool's program tests, run
// as an unprivileged user.
TEST(JournalAccessTest, FindsTheSystemJournalWhereReadersLook) {
  const std::string machine = std::string("/") + kMachine + "/";
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> directories;
    std::string machineId;
    JournalAccess expected;
  } cases[] = {
      {{}, {}, kMachine, JournalAccess::kNoFiles},
      {{}, {"run" + machine, "var" + machine}, kMachine, JournalAccess::kNoFiles},
      {{"run" + machine + "system.journal"}, {}, kMachine, JournalAccess::kSystemReadable},
      {{"var" + machine + "system@0123-4567.journal"}, {}, kMachine, JournalAccess::kSystemReadable},
      {{"var" + machine + "system@0123-4567.journal~"}, {}, kMachine, JournalAccess::kSystemReadable},
      {{"var" + machine + "user-1000.journal"}, {}, kMachine, JournalAccess::kOwnEntriesOnly},
      {{"run/ffffffffffffffffffffffffffffffff/system.journal"}, {}, kMachine, JournalAccess::kNoFiles},
      {{"run/ffffffffffffffffffffffffffffffff/system.journal"}, {}, "", JournalAccess::kSystemReadable},
      {{"run/" + std::string(kMachine) + ".ns/system.journal"}, {}, kMachine, JournalAccess::kNoFiles},
      {{"run" + machine + "system.journal.tmp", "run" + machine + "notes.txt"}, {}, kMachine, JournalAccess::kNoFiles},
      {{"var/system.journal"}, {}, kMachine, JournalAccess::kSystemReadable},
  };
  for (const Case& c : cases) {
    JournalDirectories tree;
    for (const std::string& file : c.files) tree.add(file);
    for (const std::string& directory : c.directories) tree.addDirectory(directory);
    EXPECT_EQ(checkJournalAccess({tree.run(), tree.var()}, c.machineId), c.expected)
        << ::testing::PrintToString(c.files);
  }
}

TEST(JournalAccessTest, ProblemNamesTheUserAndTheGroupToJoin) {
  EXPECT_EQ(journalAccessProblem(JournalAccess::kSystemReadable, "ana"), "");
  std::string noFiles = journalAccessProblem(JournalAccess::kNoFiles, "ana");
  EXPECT_NE(noFiles.find("no journal files found"), std::string::npos) << noFiles;
  std::string ownOnly = journalAccessProblem(JournalAccess::kOwnEntriesOnly, "ana");
  EXPECT_NE(ownOnly.find("not readable by ana"), std::string::npos) << ownOnly;
  EXPECT_NE(ownOnly.find("usermod -aG systemd-journal ana"), std::string::npos) << ownOnly;
}

}  // namespace
}  // namespace mosslark
