// Costs of the daemon's per-call path: reading a request line, the UDID rule,
// a round trip through the service's queue, and a whole call over a connected
// socket (parse, queue, outbox, write) with admission left out.
#include <benchmark/benchmark.h>

#include "bench/support/benchmark_main.h"
#include <future>
#include <sys/socket.h>

#include "platform/io.h"
#include "platform/logger.h"
#include "tunneld/client_connection.h"
#include "tunneld/rpc_protocol.h"
#include "tunneld/tunnel_service.h"
#include "tunneld/udid_rule.h"

namespace mosslark::tunneld {
namespace {

// An engine that is never started: the calls below do not open tunnels.
class IdleEngine : public TunnelEngine {
 public:
  std::optional<std::string> locateEngine() override { return std::nullopt; }
  void killStaleEngines(const std::string&) override {}
  Result<std::unique_ptr<EngineProcess>> launchEngine(const std::string&) override {
    return SystemError{"launch", ENOENT};
  }
  bool waitForPort(int64_t, std::chrono::duration<double>) override { return false; }
};

void BM_ParseOpenRequest(benchmark::State& state) {
  const std::string line =
      "{\"jsonrpc\":\"2.0\",\"method\":\"openTunnel\",\"params\":{\"udid\":\"00008101-001E30590C08001E\"},\"id\":17}";
  for (auto _ : state) benchmark::DoNotOptimize(parseRequestLine(line));
}
BENCHMARK(BM_ParseOpenRequest);

void BM_UdidRule(benchmark::State& state) {
  const std::string udid = "00008101-001E30590C08001E";
  for (auto _ : state) benchmark::DoNotOptimize(isValidUdid(udid));
}
BENCHMARK(BM_UdidRule);

void BM_QueueRoundTrip(benchmark::State& state) {
  IdleEngine engine;
  CapturingLogSink sink;
  Logger log(kServiceName, kLogCategory, sink);
  TunnelService service(engine, log, [] {});
  for (auto _ : state) {
    std::promise<std::vector<std::string>> reply;
    service.listTunnels([&](std::vector<std::string> udids) { reply.set_value(std::move(udids)); });
    benchmark::DoNotOptimize(reply.get_future().get());
  }
}
BENCHMARK(BM_QueueRoundTrip)->UseRealTime();

// One call at a time over a socket pair, the daemon side served by a real
// client connection: what a client waits per call, less admission.
void BM_CallOverSocket(benchmark::State& state, const std::string& method) {
  // Never destroyed: connection threads may still be ending when the
  // program exits.
  static IdleEngine& engine = *new IdleEngine;
  static CapturingLogSink& sink = *new CapturingLogSink;
  static Logger& log = *new Logger(kServiceName, kLogCategory, sink);
  static TunnelService& service = *new TunnelService(engine, log, [] {});
  static const AdmissionCheck admitAll = [](int) { return true; };
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  UniqueFd client(pair[0]);
  startClientConnection(UniqueFd(pair[1]), service, admitAll);
  const std::string request = "{\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"id\":1}\n";
  char buffer[4096];
  for (auto _ : state) {
    if (!writeFully(client.get(), request)) {
      state.SkipWithError("write");
      break;
    }
    // Replies are short: one read brings the whole line.
    if (readSome(client.get(), buffer, sizeof buffer) <= 0) {
      state.SkipWithError("read");
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_CallOverSocket, ping, std::string("ping"))->UseRealTime();
BENCHMARK_CAPTURE(BM_CallOverSocket, listTunnels, std::string("listTunnels"))->UseRealTime();

}  // namespace
}  // namespace mosslark::tunneld

int main(int argc, char** argv) { return mosslark::bench::runBenchmarks(argc, argv); }
