// A signed client connected to a socket of the benchmark's own, so that the
// daemon's admission of a real process can be timed in-process: a throw-away
// authority, a copy of mosslark-tunnelctl signed for the client requirement,
// and that copy running with its connection held open. The huge kind is the
// same program grown to 8 GiB (a hole) with a block signed for all of it.
#pragma once

#include <optional>
#include <string>

#include "platform/child_process.h"
#include "platform/unique_fd.h"

namespace mosslark::tunneld {

class SignedPeer {
 public:
  enum class Kind { kNormal, kHugeSparse };

  // Empty `problem()` when the peer runs and is connected.
  explicit SignedPeer(Kind kind = Kind::kNormal);
  ~SignedPeer();
  SignedPeer(const SignedPeer&) = delete;
  SignedPeer& operator=(const SignedPeer&) = delete;

  const std::string& problem() const { return problem_; }
  int socket() const { return connection_.get(); }
  const std::string& trustAnchorDir() const { return anchors_; }
  const std::string& clientPath() const { return client_; }

 private:
  std::string directory_;
  std::string anchors_;
  std::string client_;
  std::string problem_;
  std::optional<ChildProcess> clientProcess_;
  UniqueFd connection_;
};

}  // namespace mosslark::tunneld
