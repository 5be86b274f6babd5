/*
 * Tests the requirement on hand-filled CodeSignature values, then runs a full admission with the
 * test process as its own client. The first two tests need no signed file, since isSatisfiedBy()
 * only compares fields. The last one follows the order inside admitClient() and then the two
 * depths of recheckClient().
 */
#include "tunneld/client_admission.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "platform/build_config.h"
#include "platform/unique_fd.h"

namespace mosslark::tunneld {
namespace {

TEST(ClientAdmissionTest, TheDaemonAdmitsTheAppSignedByTheBuildsTeam) {
  // The requirement the daemon checks its clients against.
  const CodeRequirement requirement = clientRequirement();
  CodeSignature app;
  app.present = true;
  app.valid = true;
  app.identifier = "io.caskwheel.MossLark";
  app.team = build::kClientTeamId;
  EXPECT_TRUE(requirement.isSatisfiedBy(app));
  CodeSignature otherTeam = app;
  // The right team plus one letter, so a comparison of prefixes would wrongly pass. The identifier
  // below is lengthened for the same reason.
  otherTeam.team = std::string(build::kClientTeamId) + "X";
  EXPECT_FALSE(requirement.isSatisfiedBy(otherTeam));
  CodeSignature otherApp = app;
  otherApp.identifier = "io.caskwheel.MossLark.helper";
  EXPECT_FALSE(requirement.isSatisfiedBy(otherApp));
  // The admission asks the signature for exactly this, with the code capped.
  SignatureDemands demands = requirement.demands();
  EXPECT_EQ(demands.identifier, "io.caskwheel.MossLark");
  EXPECT_EQ(demands.team, build::kClientTeamId);
  // 256 << 20 is 268435456 bytes, the default cap of demands().
  EXPECT_EQ(demands.maxCodeLength, 256u << 20);
}

TEST(ClientAdmissionTest, OnlyAValidSignatureOfTheAppByTheTeamSatisfiesIt) {
  // A team written out here keeps the table independent of the one set for the build.
  const CodeRequirement requirement{"io.caskwheel.MossLark", "CWHEEL0548"};
  CodeSignature good;
  good.present = true;
  good.valid = true;
  good.identifier = "io.caskwheel.MossLark";
  good.team = "CWHEEL0548";
  // Apart from the unsigned case, the failing signatures are copies of the good one with one field
  // changed, so a wrong outcome points to the comparison of that field. The ad hoc case also drops
  // its team.
  struct Case {
    const char* name;
    CodeSignature signature;
    bool satisfies;
  } cases[] = {
      {"good", good, true},
      {"unsigned", CodeSignature{}, false},
      {"invalid", [&] { auto s = good; s.valid = false; return s; }(), false},
      {"ad hoc", [&] { auto s = good; s.adHoc = true; s.team.reset(); return s; }(), false},
      {"other identifier", [&] { auto s = good; s.identifier = "io.caskwheel.MossLarkX"; return s; }(), false},
      {"identifier case", [&] { auto s = good; s.identifier = "io.caskwheel.mosslark"; return s; }(), false},
      {"other team", [&] { auto s = good; s.team = "CWHEEL0549"; return s; }(), false},
      {"no single OU", [&] { auto s = good; s.team.reset(); return s; }(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(requirement.isSatisfiedBy(c.signature), c.satisfies) << c.name;
}

TEST(ClientAdmissionTest, UnsignedPeerIsRefusedForItsSignatureAfterTheProcessChecks) {
  int pair[2];
  // Both ends belong to this process, so the peer found through one of them is the test itself.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  // The peer is this test program: in the daemon's namespace, untraced,
  // running only root's files (the build tree is root's), and unsigned.
  auto pinned = PeerProcess::pin(a.get(), bootTimeNow());
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  const PeerProcess& self = pinned.value();
  // The missing anchor directory does not matter, because a file without a signature fails
  // earlier. Getting the signature's refusal also shows that the process checks passed, as they
  // would have refused first.
  AdmissionVerdict verdict = admitClient(self, clientRequirement(), "/nonexistent");
  EXPECT_EQ(verdict.refusal, "code signature: code object is not signed at all");

  struct stat exe {};
  ASSERT_EQ(::stat("/proc/self/exe", &exe), 0);
  EXPECT_EQ(recheckClient(self, FileIdentity::of(exe), false), "");
  EXPECT_EQ(recheckClient(self, FileIdentity::of(exe), true), "");
  // Same device but the next inode number, which stands for a different file. The short recheck is
  // enough to notice it.
  EXPECT_EQ(recheckClient(self, FileIdentity{exe.st_dev, exe.st_ino + 1}, false),
            "the client runs another program now");
}

}  // namespace
}  // namespace mosslark::tunneld
