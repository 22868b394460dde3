// The till's one port: what telling TLS from plain HTTP by the first byte
// costs a plain request, and what a TLS 1.3 connection costs a peer till.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <thread>

#include "internal/lantls/cert.h"
#include "internal/lantls/sniff_listener.h"
#include "platform/http/http.h"
#include "tests/support/files.h"

namespace cv {
namespace {

// The real server on a loopback port, behind the sniffing listener or not.
class Port {
 public:
  // With sniff false the server accepts connections itself in Serve; with true the thread takes
  // them from the sniffing listener and hands each to ServeConn.
  explicit Port(bool sniff)
      : server_([](http::ResponseWriter& w, http::Request&) {
          w.Write("ok").Ignore("only the time it takes is measured");
        }) {
    // Port 0 lets the system choose a free port, which is read before the listener is moved away.
    auto l = http::Listener::Listen("127.0.0.1:0");
    port_ = l->port();
    if (!sniff) {
      serving_ = std::thread([this, l = std::move(*l)]() mutable {
        server_.Serve(std::move(l)).Ignore("only the time it takes is measured");
      });
      return;
    }
    cert_ = *lantls::LoadOrCreate(dir_.path());
    listener_ = lantls::Listen(std::move(*l), *cert_);
    serving_ = std::thread([this] {
      while (auto t = listener_->Accept()) server_.ServeConn(std::move(*t));
    });
  }
  // The listener is closed first so that the accept loop can end; join comes last because it waits
  // for that loop, or for Serve, to return. Destroying a std::thread still joinable would end the
  // program.
  ~Port() {
    if (listener_) listener_->Close().Ignore("only the time it takes is measured");
    server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5))
        .Ignore("only the time it takes is measured");
    serving_.join();
  }
  std::string URL(std::string_view scheme) const { return fmt::format("{}://127.0.0.1:{}/", scheme, port_); }

 private:
  testsupport::TempDir dir_{"bench-lantls"};
  http::Server server_;
  std::shared_ptr<const lantls::Cert> cert_;
  std::unique_ptr<lantls::SniffListener> listener_;
  std::thread serving_;
  int port_ = 0;
};

// curl takes any count other than the length it passed as a write error and fails the transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One request per iteration; fresh: a new connection (and handshake) each time.
void run(benchmark::State& state, bool sniff, const char* scheme, bool fresh) {
  // Outlives the curl handle, so the client's connection is closed before the server shuts down.
  Port port(sniff);
  CURL* h = curl_easy_init();
  std::string url = port.URL(scheme);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  // 1 closes the connection after each transfer, so the next one connects again; 0 lets the handle
  // keep it, and later requests skip the connecting.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, fresh ? 1L : 0L);
  // Without the session cache a new TLS connection makes a full handshake instead of resuming an
  // earlier session.
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  for (auto _ : state) {
    if (curl_easy_perform(h) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
  }
  curl_easy_cleanup(h);
}

// The difference from the sniffed variant below is what the sniffing path adds to a new
// connection.
void BM_PlainDirect_NewConnection(benchmark::State& s) { run(s, false, "http", true); }
void BM_PlainSniffed_NewConnection(benchmark::State& s) { run(s, true, "http", true); }
void BM_PlainSniffed_KeepAlive(benchmark::State& s) { run(s, true, "http", false); }
void BM_TLS13_NewConnection(benchmark::State& s) { run(s, true, "https", true); }
void BM_TLS13_KeepAlive(benchmark::State& s) { run(s, true, "https", false); }
BENCHMARK(BM_PlainDirect_NewConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSniffed_NewConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSniffed_KeepAlive)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TLS13_NewConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TLS13_KeepAlive)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cv
