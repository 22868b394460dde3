// The development stand-in of the cloud's install API: registered only when
// asked for, checking shapes and answering fixed acknowledgements.
#include "internal/pages/pluginmgmt/market_stub.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/config/config.h"
#include "internal/pages/pages_fixture_test.h"

namespace cv::pages::pluginmgmt::stubtest {
namespace {

// Each test gets its own router and server from the fixture and calls Start once, which chooses
// the settings, registers the routes and only then serves.
class MarketStub : public testing::PagesTest {
 protected:
  // A null env means the variable is absent, which differs from set but empty. It has to be in
  // place before the registration below, the only moment the stub reads it.
  void Start(bool dev, const char* env) {
    if (env) {
      ::setenv("CV_ENABLE_MARKETPLACE_STUB", env, 1);
    } else {
      ::unsetenv("CV_ENABLE_MARKETPLACE_STUB");
    }
    cfg_.DevMode = dev;
    deps_.Cfg = &cfg_;
    // Once this returns, the variable has done its work and is removed, so that it can't leak into
    // a later test in the same process.
    registerMarketplaceV1Stub(router_, deps_);
    ::unsetenv("CV_ENABLE_MARKETPLACE_STUB");
    Serve();
  }
  http::testing::CurlResult Post(const std::string& path, const std::string& body) {
    return client_.Do("POST", URL(path), body,
                      {Cookie(manager_token_), "Content-Type: application/json", "Origin: " + Origin()});
  }
  // deps_ holds a pointer to this, so it is a member and not a local of Start.
  config::Config cfg_;
};

// Development mode is off here, so the variable alone decides. The count of zero also relies on
// the fixture registering no routes of its own.
TEST_F(MarketStub, AbsentUnlessAskedFor) {
  Start(false, "TRUE");
  EXPECT_EQ(router_.Patterns().size(), 0u) << "only the exact text \"true\" asks for it";
}

// The expected bodies are compared as text. nlohmann::json keeps object keys sorted, so
// merchant_id comes before plugin_id whatever order the request used.
TEST_F(MarketStub, FixedAnswers) {
  Start(false, "true");
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/v1/install/intents", R"({"plugin_id":"p","version":"1","merchant_id":"m","device_id":""})", 201,
       R"({"data":{"merchant_id":"m","plugin_id":"p","version":"1"},"error":null})"},
      {"POST", "/v1/install/intents", R"({"plugin_id":"p","version":"1","merchant_id":"m","extra":"x"})", 400,
       R"({"data":null,"error":"json: unknown field \"extra\""})"},
      {"POST", "/v1/install/intents", "", 400,
       R"({"data":null,"error":"request body required: unexpected end of JSON input"})"},
      {"POST", "/v1/install/intents", R"({"plugin_id":"p"})", 400,
       R"({"data":null,"error":"plugin_id, version, and merchant_id are required"})"},
      {"GET", "/v1/install/intents", "", 405, ""},
      {"POST", "/v1/install/status", "{}", 405, ""},
      {"GET", "/v1/install/status?plugin_id=p&merchant_id=m", "", 200,
       R"({"data":{"merchant_id":"m","plugin_id":"p","status":"pending"},"error":null})"},
      {"POST", "/v1/install/bundles/import", R"({"plugin_id":"p","version":"1","checksum":"c","merchant_id":"m"})", 202,
       R"({"data":{"payload":{"checksum":"c","merchant_id":"m","plugin_id":"p","version":"1"},"status":"accepted"},"error":null})"},
      {"POST", "/v1/telemetry/plugins",
       R"({"plugin_id":"p","version":"1","merchant_id":"m","state":"ok","timestamp":"t","error":{"x":1}})", 202,
       R"({"data":{"status":"accepted"},"error":null})"},
  };
  // The body of a GET case is not sent; its input is in the path's query.
  for (const auto& c : cases) {
    auto got = c.method == "GET" ? Get(c.path, manager_token_) : Post(c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.path << " " << c.body;
    // A JSON answer ends with a newline, while a 405 has no body at all, hence the two forms.
    EXPECT_EQ(got.body, c.answer.empty() ? "" : c.answer + "\n") << c.path << " " << c.body;
  }
}

}  // namespace
}  // namespace cv::pages::pluginmgmt::stubtest
