// CMS signatures over a code directory: detached SignedData in DER with the
// signer's certificate chain embedded, and their checks. Stateless; safe on any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/openssl_handles.h"
#include "platform/signature_trust_store.h"

namespace mosslark {

// A private key and its certificate chain, leaf first.
struct SigningIdentity {
  openssl::KeyPtr key;
  openssl::X509Ptr leaf;
  openssl::X509StackPtr intermediates;  // the rest of the chain, in file order
};

// Reads the identity from one PEM file holding the private key and the
// certificates (leaf first). None, with the reason in `problem`, when the file
// cannot be read, holds no key or no certificate, or the key is not the leaf's.
std::optional<SigningIdentity> loadSigningIdentity(const std::string& path, std::string& problem);

// The DER of a detached CMS signature of `content` (SHA-256), embedding the
// leaf and the intermediates. None, with the reason in `problem`, on failure.
std::optional<std::string> signDetached(const SigningIdentity& identity, std::string_view content,
                                        std::string& problem);

// What a check of a detached signature found.
struct SignerCheck {
  bool valid = false;  // every check below passed
  // The leaf's single subject OU (see singleOrganizationalUnit), and the names
  // of the chain, leaf first; filled in whenever the signer's certificate was
  // found, even when a later check failed.
  std::optional<std::string> team;
  std::vector<std::string> authorities;
  std::string problem;  // the first check that failed; empty when valid
};

// Checks, in order: the DER is one detached SignedData and nothing more, it has
// exactly one signer, that signature verifies over `content`, the signer's
// chain verifies to an anchor of `trust` under X.509 strict rules, and the leaf
// allows code signing (extended key usage, and key usage if present).
SignerCheck checkDetachedSignature(std::string_view der, std::string_view content, const TrustStore& trust);

// The leaf's single subject OU; none when it has no OU or several, or when the
// OU holds a control character.
std::optional<std::string> singleOrganizationalUnit(X509* certificate);

}  // namespace mosslark
