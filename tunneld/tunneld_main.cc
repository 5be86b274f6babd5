#include "tunneld/tunneld_main.h"

#include <cerrno>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "platform/build_config.h"
#include "platform/logger.h"
#include "platform/socket.h"
#include "tunneld/client_connection.h"
#include "tunneld/daemon_socket.h"
#include "tunneld/go_ios_engine.h"
#include "tunneld/signed_client_admission.h"
#include "tunneld/tunnel_service.h"

namespace mosslark::tunneld {

namespace {

bool isTransientAcceptError(int error) {
  return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EMFILE || error == ENFILE ||
         error == ENOBUFS || error == ENOMEM;
}

}  // namespace

int runTunneld() {
  // Writes to a client that has gone must fail, not end the daemon.
  ::signal(SIGPIPE, SIG_IGN);

  // Everything below lives for the whole process; the exit at the last
  // departure never unwinds it.
  static const Logger log(kServiceName, kLogCategory);
  static GoIosEngine engine(build::kPkillToolPath);
  static ListeningSocket listening;

  auto opened = openListeningSocket(build::kTunneldSocketPath);
  if (!opened) {
    log.error("cannot listen on " + std::string(build::kTunneldSocketPath) + ": " + opened.error().message());
    return 1;
  }
  listening = std::move(opened.value());

  static TunnelService service(engine, log, [] {
    removeOwnedSocketFile(listening);
    // Straight out: the other threads are blocked in their own calls, and no
    // work still waiting on the queue may run.
    ::_exit(0);
  });
  static SignedClientAdmission admission(clientRequirement(), build::kTrustAnchorDir, log);

  while (true) {
    auto accepted = acceptConnection(listening.fd.get());
    if (accepted) {
      startClientConnection(std::move(accepted.value()), service, admission);
      continue;
    }
    int error = accepted.error().errorNumber;
    if (!isTransientAcceptError(error)) {
      log.error("accept failed: " + accepted.error().message());
      return 1;
    }
    // Out of descriptors or memory: give departing clients a moment.
    if (error != EINTR && error != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace mosslark::tunneld
