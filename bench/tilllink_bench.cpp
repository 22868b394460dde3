// The till link: a 1 KiB request and its reply over one linked pair on
// loopback TLS, against a bare TLS echo of the same bytes over the same port
// (the aim: at most 1.75 times it).
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/paired_timing.h"
#include "internal/lantls/fake_main_till_peer_test.h"
#include "internal/lantls/cert.h"
#include "internal/lantls/peer_transport.h"
#include "internal/lantls/sniff_listener.h"
#include "internal/tilllink/hub.h"
#include "internal/tilllink/ws.h"
#include "platform/http/http.h"
#include "tests/support/files.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

// A main till with the hub on "/link" and a raw echo on "/echo".
class Main {
 public:
  Main()
      : hub_({.config = {.PingInterval = 1h}}),
        server_([this](http::ResponseWriter& w, http::Request& r) {
          if (r.path() == "/link") return hub_.Serve(w, r, "bench");
          auto c = w.Hijack();
          if (!c) return;
          char buf[4096];
          for (;;) {
            auto n = (*c)->Read(buf);
            if (!n || *n == 0 || !(*c)->Write(std::string_view(buf, *n))) return;
          }
        }) {
    auto echo = [](const Context&, std::string_view, const std::optional<std::string>& p) -> Result<tilllink::Reply> {
      return tilllink::Reply{.Payload = p};
    };
    hub_.Handle("echo", echo);
    cert_ = *lantls::LoadOrCreate(dir_.path());
    auto l = http::Listener::Listen("127.0.0.1:0");
    port_ = l->port();
    listener_ = lantls::Listen(std::move(*l), *cert_);
    serving_ = std::thread([this] {
      while (auto t = listener_->Accept()) server_.ServeConn(std::move(*t));
    });
    restore_ = lantls::testing::UseMainTillAt([this](const Context&) -> Result<lantls::PeerTarget> {
      return lantls::PeerTarget{base(), cert_->Pin(), ""};
    });
  }
  ~Main() {
    restore_();
    hub_.Close();
    listener_->Close().Ignore("only the time it takes is measured");
    server_.Shutdown(std::chrono::steady_clock::now() + 5s).Ignore("only the time it takes is measured");
    serving_.join();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int port() const { return port_; }

 private:
  testsupport::TempDir dir_{"bench-tilllink"};
  tilllink::Hub hub_;
  http::Server server_;
  std::shared_ptr<const lantls::Cert> cert_;
  std::unique_ptr<lantls::SniffListener> listener_;
  std::thread serving_;
  std::function<void()> restore_;
  int port_ = 0;
};

class Quiet final : public tilllink::PeerHost {
 public:
  void gotHello(tilllink::Peer&, std::string_view, const tilllink::Hello&) override {}
  void gotMessage(tilllink::Peer&, const tilllink::Envelope&) override {}
  tilllink::RequestHandler handler(std::string_view) override { return {}; }
  std::optional<std::string> helloFor(const Context&, std::string_view) override { return std::nullopt; }
  bool oneWay(std::string_view) override { return false; }
};

const std::string kPayload = "\"" + std::string(1022, 'x') + "\"";  // 1 KiB of JSON

// A 1 KiB request over the link and its reply, against the reference: a bare
// TLS echo of 1 KiB over another connection to the same port, one write and
// one read back, alternating in one loop. The echo is the floor any request
// over this TLS pays: one record each way and one wake-up at each end. The
// link adds its WebSocket frame and envelope and the reply's hand-over from
// the link's reader to the waiting caller.
// On 2026-12-31 at a load of 35 to 38, four runs alternating with the build
// before: 1.61 to 1.73 times the echo, where that build, which woke another
// thread to take up reading before each handler, gave 1.89 to 1.98 times.
// Three later runs that day at a load of 24 to 25: 58.9 to 59.6 µs beside a
// 35.2 to 35.6 µs echo, 1.66 to 1.67 times.
void BM_LinkRequestOverTLSEcho(benchmark::State& state) {
  Main main;
  auto conn = tilllink::dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(main.port()) + "/link", "b",
                             1 << 18);
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  auto d = lantls::DialPeer(Context::Background(), main.base() + "/echo", std::chrono::steady_clock::now() + 10s);
  if (!d) return state.SkipWithError(d.error().message().c_str());
  if (!d->conn->Write("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")) return state.SkipWithError("write");
  Quiet host;
  tilllink::Peer peer(&host, 'r', "main", std::move(*conn), {.PingInterval = 1h});
  std::thread running([&] { peer.run(); });
  const std::string block(1024, 'x');
  char buf[4096];
  benchsupport::PairedTiming timing;
  const char* failed = nullptr;
  for (auto _ : state) {
    failed = timing.Measured([&]() -> const char* {
      auto r = peer.Request(Context::Background(), "echo", kPayload);
      if (!r) return "link request failed";
      benchmark::DoNotOptimize(r);
      return nullptr;
    });
    if (failed) break;
    failed = timing.Reference([&]() -> const char* {
      if (!d->conn->Write(block)) return "echo write failed";
      size_t got = 0;
      while (got < block.size()) {
        auto n = d->conn->Read(buf);
        if (!n || *n == 0) return "echo read failed";
        got += *n;
      }
      return nullptr;
    });
    if (failed) break;
  }
  peer.shutdown(1000, "done", "");
  running.join();
  if (failed) return state.SkipWithError(failed);
  timing.Report(state, "link", "echo", "link_over_echo");
}
BENCHMARK(BM_LinkRequestOverTLSEcho)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace cv
