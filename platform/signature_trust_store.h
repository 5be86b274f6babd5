// The trust anchors that signer chains must end in: every certificate in every
// *.pem file of one directory. Stateless; safe on any thread (each call builds
// its own store).
#pragma once

#include <string>

#include "platform/openssl_handles.h"

namespace mosslark {

struct TrustStore {
  openssl::StorePtr store;  // never null when built
  size_t anchorCount = 0;
  std::string problem;      // a file or directory that could not be read, else empty
};

// Loads the anchors of `directory`. A missing or unreadable directory, or
// unreadable files in it, give a store with fewer (possibly no) anchors and a
// problem text; nothing else is trusted in their place.
TrustStore loadTrustAnchors(const std::string& directory);

}  // namespace mosslark
