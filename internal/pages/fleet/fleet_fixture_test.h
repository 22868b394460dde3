#pragma once
// The fleet routes' tests: the page fixture's till, serving its router on one
// loopback port in plain HTTP and LAN TLS as the program does, with the
// till's own LAN TLS identity published, and a client that speaks either.

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/lantls/cert.h"
#include "internal/lantls/sniff_listener.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/recover.h"
#include "internal/pages/sync_auth.h"
#include "platform/http/http.h"
#include "tests/support/curl_get.h"
#include "tests/support/files.h"
#include "tests/support/loopback_till.h"

namespace cv::pages::fleet::testing {

struct Answer {
  long status = 0;
  std::string body;
  std::string headers;
  // The first header of that name, any letter case; "" when none.
  std::string Header(std::string_view name) const {
    http::testing::CurlResult r;
    r.headers = headers;
    return r.Header(name);
  }
};

using testsupport::LoopbackTill;
using testsupport::serveAccepted;

class FleetTest : public pages::testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    cfg_.DBPath = fx_->path();
    cfg_.DataDir = fx_->dir();
    deps_.Cfg = &cfg_;
    auto cert = lantls::LoadOrCreate(tls_dir_.path() + "/tls");
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    restore_serving_ = lantls::SetServing(cert_);
  }
  void TearDown() override {
    // The test's own server goes with it; how it stopped is not under test.
    if (listener_) (void)listener_->Close();
    if (accepting_.joinable()) accepting_.join();
    // The test's own server goes with it; how it stopped is not under test.
    if (both_) (void)both_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    both_.reset();
    listener_.reset();
    if (restore_serving_) restore_serving_();
    PagesTest::TearDown();
  }

  // Serves the router as the fixture does, plain and TLS on one port.
  void ServeBoth() {
    ASSERT_TRUE(router_.Err()) << router_.Err().error().message();
    both_ = std::make_unique<http::Server>(recoverMiddleware(auth::Middleware(deps_.AuthSvc, router_, router_.AsHandler())));
    auto l = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    port_ = l->port();
    listener_ = lantls::Listen(std::move(*l), *cert_);
    accepting_ = serveAccepted(*listener_, *both_);
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string BaseURL(bool tls) const { return std::string(tls ? "https://" : "http://") + Host(); }

  // One request; over TLS the till's key is pinned.
  Answer Call(const std::string& method, const std::string& path, const std::string& body,
              std::vector<std::string> headers, bool tls = true) {
    Answer a;
    auto append = +[](char* p, size_t size, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, size * n);
      return size * n;
    };
    CURL* c = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    std::string url = BaseURL(tls) + path;
    std::string pin = testsupport::PinToCurl(cert_->Pin());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(testsupport::kHangLimit).count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return a;
  }
  Answer PostJSON(const std::string& path, const std::string& json, bool tls = true) {
    return Call("POST", path, json, {"Content-Type: application/json"}, tls);
  }

  // A till of the fleet with the bearer it sends.
  void AddTill(const std::string& id, const std::string& name, const std::string& role, const std::string& bearer) {
    auto r = fx_->db().Exec(ctx_, "INSERT INTO tills (id, name, bearer_hash, role) VALUES (?, ?, ?, ?)", id, name,
                            hashBearer(bearer), role);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::string Count(std::string_view sql) {
    auto v = fx_->db().QueryRow(ctx_, sql).Get<int64_t>();
    return v ? std::to_string(*v) : "error: " + v.error().message();
  }
  // One text the query answers; "(null)" for none.
  std::string Text(std::string_view sql) {
    std::optional<std::string> v;
    auto st = fx_->db().QueryRow(ctx_, sql).Scan(v);
    return st ? v.value_or("(null)") : "error: " + st.error().message();
  }

  config::Config cfg_;
  testsupport::TempDir tls_dir_{"fleet-tls"};
  std::shared_ptr<const lantls::Cert> cert_;
  std::function<void()> restore_serving_;
  std::unique_ptr<http::Server> both_;
  std::unique_ptr<lantls::SniffListener> listener_;
  std::thread accepting_;
  int port_ = 0;
};

}  // namespace cv::pages::fleet::testing
