// The browser view's access rule. The page's URL carries a random secret for
// this run; the first visit exchanges it for a session cookie (HttpOnly,
// SameSite=Strict) and is redirected to the same path without it, so the
// secret leaves the address bar and the history. Every other request needs
// that cookie. Before either, the Host header must name the listening address:
// a page on another site whose name was re-pointed at this machine (DNS
// rebinding) sends its own name and is refused.
//
// Immutable after creation; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/mosslark-client/failure.h"
#include "tools/mosslark-client/view/listen_address.h"

namespace mosslark::client {

struct AccessRequest {
  std::optional<std::string_view> host;    // the Host header
  std::string_view cookies;                // the Cookie header, empty when absent
  std::optional<std::string_view> secret;  // the "secret" query parameter
};

struct AccessDecision {
  enum class Kind {
    kAllow,     // a valid session cookie
    kExchange,  // the right secret: set the cookie, redirect without the secret
    kForbidden, // 403; `reason` says why, for the person who sees it
  };
  Kind kind = Kind::kForbidden;
  std::string reason;
};

class AccessGate {
 public:
  // Draws the secret and the session value from the system's random source.
  // `address` carries the port actually bound.
  static Result<AccessGate, Failure> create(const ListenAddress& address);
  // With chosen values, for tests.
  AccessGate(ListenAddress address, std::string secret, std::string session);

  AccessDecision decide(const AccessRequest& request) const;

  const std::string& secret() const { return secret_; }
  // "http://ADDR:PORT/?secret=SECRET", the URL the user opens.
  std::string pageUrl() const;
  // The cookie is named after the port: browsers share cookies between the
  // ports of one host, and two views may run side by side.
  std::string cookieName() const;
  // The Set-Cookie value of the exchange.
  std::string setCookie() const;

 private:
  bool hostAllowed(std::string_view host) const;
  bool sessionCookieIn(std::string_view cookies) const;

  ListenAddress address_;
  std::string secret_;
  std::string session_;
};

}  // namespace mosslark::client
