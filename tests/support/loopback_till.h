#pragma once
// Another till's stand-in for tests: a server of the test's own on one
// loopback port, plain HTTP and LAN TLS on it as the program serves them,
// with its own key (made in dir + "/tls") and handler. Stops and joins its
// threads when destroyed.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/lantls/cert.h"
#include "internal/lantls/sniff_listener.h"
#include "platform/http/http.h"

namespace cv::testsupport {

// Hands every connection the listener accepts to the server, until the
// listener closes.
inline std::thread serveAccepted(lantls::SniffListener& listener, http::Server& server) {
  return std::thread([&listener, &server] {
    for (;;) {
      auto t = listener.Accept();
      if (!t) {
        if (lantls::IsTemporary(t.error())) continue;
        return;
      }
      server.ServeConn(std::move(*t));
    }
  });
}

class LoopbackTill {
 public:
  LoopbackTill(const std::string& dir, http::Handler handler) : server_(std::move(handler)) {
    auto cert = lantls::LoadOrCreate(dir + "/tls");
    if (!cert) throw std::runtime_error(cert.error().message());
    cert_ = *cert;
    auto l = http::Listener::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    port_ = l->port();
    listener_ = lantls::Listen(std::move(*l), *cert_);
    accepting_ = serveAccepted(*listener_, server_);
  }
  ~LoopbackTill() {
    // The test's own server goes with it; how it stopped is not under test.
    (void)listener_->Close();
    accepting_.join();
    // The test's own server goes with it; how it stopped is not under test.
    (void)server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& Pin() const { return cert_->Pin(); }

 private:
  http::Server server_;
  std::shared_ptr<const lantls::Cert> cert_;
  int port_ = 0;
  std::unique_ptr<lantls::SniffListener> listener_;
  std::thread accepting_;
};

}  // namespace cv::testsupport
