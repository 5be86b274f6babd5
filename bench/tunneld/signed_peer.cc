#include "bench/tunneld/signed_peer.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/build_config.h"
#include "platform/code_signature.h"
#include "platform/signature_block.h"
#include "platform/signature_cms.h"
#include "platform/signature_test_pki.h"
#include "platform/socket.h"

#ifndef TUNNELCTL_PATH
#error "TUNNELCTL_PATH must name the built mosslark-tunnelctl"
#endif

namespace mosslark::tunneld {

namespace fs = std::filesystem;

namespace {

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

SignedPeer::SignedPeer(Kind kind) {
  char pattern[] = "/tmp/tunneld-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    problem_ = "mkdtemp failed";
    return;
  }
  directory_ = pattern;
  anchors_ = directory_ + "/anchors";
  client_ = directory_ + "/mosslark-tunnelctl";
  fs::create_directories(anchors_);

  testing::TestCertificate root = testing::makeCertificateAuthority("Bench Root");
  testing::LeafOptions team;
  team.organizationalUnits = {build::kClientTeamId};
  testing::TestCertificate leaf = testing::makeLeaf(root, team);
  writeText(anchors_ + "/root.pem", root.certificatePem());
  writeText(directory_ + "/identity.pem", testing::identityPem(leaf));
  fs::copy_file(TUNNELCTL_PATH, client_);
  ::chmod(client_.c_str(), 0755);
  if (kind == Kind::kHugeSparse) {
    std::string why;
    std::optional<SigningIdentity> signer = loadSigningIdentity(directory_ + "/identity.pem", why);
    CodeDirectory code;
    code.identifier = "io.caskwheel.MossLark";
    code.codeLength = uint64_t{8} << 30;
    std::string directoryBytes = encodeCodeDirectory(code);
    std::optional<std::string> cms = signer ? signDetached(*signer, directoryBytes, why) : std::nullopt;
    if (!cms) {
      problem_ = "signing: " + why;
      return;
    }
    std::string block = directoryBytes + *cms + encodeTrailer(directoryBytes.size(), cms->size());
    std::filesystem::resize_file(client_, code.codeLength);
    std::fstream(client_, std::ios::in | std::ios::out | std::ios::binary | std::ios::ate) << block;
  } else if (Result<void, std::string> signature =
                 signFile(client_, directory_ + "/identity.pem", "io.caskwheel.MossLark");
             !signature) {
    problem_ = "signing: " + signature.error();
    return;
  }

  const std::string socketPath = directory_ + "/bench.sock";
  auto listening = makeSocket(AF_UNIX, SOCK_STREAM);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (!listening || ::bind(listening.value().get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening.value().get(), 4) != 0) {
    problem_ = "cannot listen on " + socketPath;
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl(client_.c_str(), client_.c_str(), "--socket", socketPath.c_str(), "raw", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pollfd entry{listening.value().get(), POLLIN, 0};
  if (pid_ < 0 || ::poll(&entry, 1, 10000) != 1) {
    problem_ = "the signed client did not connect";
    return;
  }
  auto accepted = acceptConnection(listening.value().get());
  if (!accepted) {
    problem_ = "accept failed";
    return;
  }
  connection_ = std::move(accepted.value());
}

SignedPeer::~SignedPeer() {
  connection_.reset();
  if (pid_ > 1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!directory_.empty()) {
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }
}

}  // namespace mosslark::tunneld
