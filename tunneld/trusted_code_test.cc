#include "tunneld/trusted_code.h"

#include <gtest/gtest.h>

namespace mosslark::tunneld {
namespace {

TEST(TrustedCodeTest, ExecutableMappingsAreReadFromTheMapsText) {
  const std::string maps =
      "55c4fd152000-55c4fd154000 r--p 00000000 fe:00 10953025                   /tmp/sl12\n"
      "55c4fd154000-55c4fd159000 r-xp 00002000 fe:00 10953025                   /tmp/sl12\n"
      "55c4fe000000-55c4fe021000 rw-p 00000000 00:00 0                          [heap]\n"
      "7faf5c0ff000-7faf5c255000 r-xp 00026000 fe:00 332835                     /usr/lib/libc.so.6\n"
      "7faf5c300000-7faf5c301000 rwxp 00000000 00:00 0 \n"
      "7faf5c400000-7faf5c401000 r-xs 00000000 00:01 77                         /memfd:jit (deleted)\n"
      "7faf5c500000-7faf5c501000 r-xp 00000000 fe:00 42                         /home/a user/lib x.so\n"
      "7faf5c2ce000-7faf5c2d0000 r-xp 00000000 00:00 0                          [vdso]\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n";
  EXPECT_EQ(executableMappings(maps), (std::vector<ExecutableMapping>{
                                          {"55c4fd154000-55c4fd159000", 10953025, "/tmp/sl12"},
                                          {"7faf5c0ff000-7faf5c255000", 332835, "/usr/lib/libc.so.6"},
                                          {"7faf5c300000-7faf5c301000", 0, ""},
                                          {"7faf5c400000-7faf5c401000", 77, "/memfd:jit (deleted)"},
                                          {"7faf5c500000-7faf5c501000", 42, "/home/a user/lib x.so"},
                                          {"7faf5c2ce000-7faf5c2d0000", 0, "[vdso]"},
                                          {"ffffffffff600000-ffffffffff601000", 0, "[vsyscall]"},
                                      }));
}

TEST(TrustedCodeTest, LinesThatDoNotParseComeBackWithoutARange) {
  struct Case {
    const char* line;
  } cases[] = {
      {"garbage"},
      {"7f00-7f01 r-xp 00000000 fe:00 notanumber /lib/x.so"},
      {"7f00 r-xp 00000000 fe:00 12 /lib/x.so"},
      {"../../etc-7f01 r-xp 00000000 fe:00 12 /lib/x.so"},
  };
  for (const Case& c : cases) {
    std::vector<ExecutableMapping> found = executableMappings(c.line);
    ASSERT_EQ(found.size(), 1u) << c.line;
    EXPECT_EQ(found[0].range, "") << c.line;
  }
  EXPECT_TRUE(executableMappings("7f00-7f01 r--p 00000000 fe:00 12 /lib/x.so\n\n").empty());
}

}  // namespace
}  // namespace mosslark::tunneld
