#include "tools/mosslark-client/view/access_gate.h"

#include <gtest/gtest.h>

namespace mosslark::client {
namespace {

using Kind = AccessDecision::Kind;

const std::string kSecret = "s3cr3t";
const std::string kSession = "session-value";

AccessGate gateOn(const std::string& host, uint16_t port) { return AccessGate({host, port}, kSecret, kSession); }

struct Case {
  const char* what;
  std::optional<std::string> host;
  std::string cookies;
  std::optional<std::string> secret;
  Kind expected;
};

void check(const AccessGate& gate, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    AccessRequest request;
    if (c.host) request.host = *c.host;
    request.cookies = c.cookies;
    if (c.secret) request.secret = *c.secret;
    AccessDecision decision = gate.decide(request);
    EXPECT_EQ(decision.kind, c.expected) << c.what << ": " << decision.reason;
    if (c.expected == Kind::kForbidden) {
      EXPECT_FALSE(decision.reason.empty()) << c.what;
    }
  }
}

TEST(AccessGateTest, TheSecretOnceThenTheCookieAndNothingElse) {
  const AccessGate gate = gateOn("127.0.0.1", 19790);
  const std::string cookie = "mosslark-view-19790=" + kSession;
  check(gate, {
                  {"the printed URL", "127.0.0.1:19790", "", kSecret, Kind::kExchange},
                  {"the cookie", "127.0.0.1:19790", cookie, std::nullopt, Kind::kAllow},
                  {"the cookie among others", "127.0.0.1:19790", "a=b;  " + cookie + " ; c=d", std::nullopt,
                   Kind::kAllow},
                  {"neither", "127.0.0.1:19790", "", std::nullopt, Kind::kForbidden},
                  {"a wrong secret", "127.0.0.1:19790", "", "s3cr3u", Kind::kForbidden},
                  {"a prefix of the secret", "127.0.0.1:19790", "", "s3cr3", Kind::kForbidden},
                  {"an empty secret", "127.0.0.1:19790", "", "", Kind::kForbidden},
                  {"the secret as the cookie", "127.0.0.1:19790", "mosslark-view-19790=" + kSecret, std::nullopt,
                   Kind::kForbidden},
                  {"another port's cookie", "127.0.0.1:19790", "mosslark-view-19791=" + kSession, std::nullopt,
                   Kind::kForbidden},
                  {"a wrong cookie value", "127.0.0.1:19790", "mosslark-view-19790=session-valuf", std::nullopt,
                   Kind::kForbidden},
                  {"localhost is this machine", "localhost:19790", cookie, std::nullopt, Kind::kAllow},
                  {"letter case of a name", "LocalHost:19790", cookie, std::nullopt, Kind::kAllow},
                  {"a rebound name", "attacker.example:19790", cookie, kSecret, Kind::kForbidden},
                  {"a rebound name on our port", "evil.localhost.example:19790", cookie, std::nullopt,
                   Kind::kForbidden},
                  {"no Host", std::nullopt, cookie, kSecret, Kind::kForbidden},
                  {"another port", "127.0.0.1:19791", cookie, std::nullopt, Kind::kForbidden},
                  {"no port", "127.0.0.1", cookie, std::nullopt, Kind::kForbidden},
                  {"another address", "127.0.0.2:19790", cookie, std::nullopt, Kind::kForbidden},
              });
}

TEST(AccessGateTest, HostsForIpv6AndWildcardListeners) {
  const std::string cookie = "mosslark-view-8000=" + kSession;
  check(gateOn("::1", 8000), {
                                 {"bracketed", "[::1]:8000", cookie, std::nullopt, Kind::kAllow},
                                 {"localhost", "localhost:8000", cookie, std::nullopt, Kind::kAllow},
                                 {"v4 loopback", "127.0.0.1:8000", cookie, std::nullopt, Kind::kForbidden},
                                 {"unbracketed", "::1:8000", cookie, std::nullopt, Kind::kForbidden},
                             });
  check(gateOn("0.0.0.0", 8000), {
                                     {"loopback", "127.0.0.1:8000", cookie, std::nullopt, Kind::kAllow},
                                     {"a LAN address", "192.168.1.20:8000", cookie, std::nullopt, Kind::kAllow},
                                     {"a v6 literal", "[fe80::1]:8000", cookie, std::nullopt, Kind::kAllow},
                                     {"a name", "myhost.example:8000", cookie, std::nullopt, Kind::kForbidden},
                                     {"another port", "192.168.1.20:8001", cookie, std::nullopt, Kind::kForbidden},
                                 });
  check(gateOn("192.168.1.20", 80), {
                                        {"port 80 left out", "192.168.1.20", "mosslark-view-80=" + kSession,
                                         std::nullopt, Kind::kAllow},
                                        {"localhost is not this address", "localhost",
                                         "mosslark-view-80=" + kSession, std::nullopt, Kind::kForbidden},
                                    });
}

TEST(AccessGateTest, TheCookieIsHttpOnlyStrictAndNamedAfterThePort) {
  const AccessGate gate = gateOn("::1", 8000);
  EXPECT_EQ(gate.setCookie(), "mosslark-view-8000=session-value; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(gate.pageUrl(), "http://[::1]:8000/?secret=s3cr3t");
}

TEST(AccessGateTest, EachRunDrawsItsOwnSecrets) {
  Result<AccessGate, Failure> one = AccessGate::create({"127.0.0.1", 1});
  Result<AccessGate, Failure> two = AccessGate::create({"127.0.0.1", 1});
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one.value().secret().size(), 64u);
  EXPECT_NE(one.value().secret(), two.value().secret());
  EXPECT_NE(one.value().setCookie(), two.value().setCookie());
  EXPECT_EQ(one.value().setCookie().find(one.value().secret()), std::string::npos) << "the cookie is not the secret";
}

}  // namespace
}  // namespace mosslark::client
