// Photos from the web, against a loopback HTTPS server with a test CA.
#include "catimport/photoimport/photo_fetch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catimport/photoimport/errors.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/netaccess/netaccess.h"
#include "tests/support/loopback_https.h"

namespace cv::photoimport {
namespace {

using Reply = testsupport::LoopbackHTTPS::Reply;

TEST(PhotoWeb, BlockedAddresses) {
  for (std::string_view ip : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254",
                              "224.0.0.1", "239.1.1.1", "0.0.0.0", "0.1.2.3", "100.64.0.1", "100.127.255.255",
                              "192.0.0.8", "198.18.0.1", "198.19.255.255", "240.0.0.1", "255.255.255.255", "::1", "::",
                              "::ffff:10.0.0.1", "64:ff9b::a9fe:a9fe", "2002:c0a8:101::", "2001:0:4136::1",
                              "64:ff9b:1::1", "fec0::1", "::10.0.0.1", "fc00::1", "fd12::1", "fe80::1", "ff02::1",
                              "ff01::1", "ff0e::1", "", "not an address", "1.2.3"}) {
    EXPECT_TRUE(BlockedIP(ip)) << ip;
  }
  for (std::string_view ip : {"203.0.113.5", "8.8.8.8", "172.32.0.1", "100.128.0.1", "192.0.1.1", "198.20.0.1",
                              "2606:4700::1111", "::ffff:8.8.8.8", "64:ff9b::808:808", "2002:808:808::"}) {
    EXPECT_FALSE(BlockedIP(ip)) << ip;
  }
}

TEST(PhotoWeb, AddressesAllowedBeforeConnecting) {
  // No lookup takes place in checkURL, so the name shop.example need not resolve. The upper-case
  // scheme passes because it is lowered before the comparison.
  for (std::string_view url : {"https://203.0.113.5/a.jpg", "HTTPS://shop.example/a.jpg", "https://shop.example:443/a",
                               "https://[2606:4700::1111]/a.png"}) {
    auto st = checkURL(url);
    EXPECT_TRUE(st) << url;
  }
  // Each URL breaks one rule: a blocked literal, plain or embedded in IPv6, a port other than 443,
  // user information, a scheme other than https, or a missing host or scheme.
  for (std::string_view url : {"https://127.0.0.1/a.jpg", "https://[::ffff:10.0.0.1]/a", "https://[64:ff9b::a9fe:a9fe]/",
                               "https://[2002:c0a8:0101::]/", "https://shop.example:8443/a.jpg",
                               "https://user:pw@shop.example/a.jpg", "https://user@shop.example/a.jpg",
                               "http://shop.example/a.jpg", "ftp://shop.example/a.jpg", "https:///a.jpg", "a.jpg"}) {
    auto st = checkURL(url);
    EXPECT_TRUE(!st && Is(st.error(), ErrAddressNotAllowed)) << url;
  }
}

class PhotoWebFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server comes first because its port goes into the fetcher's connect entries, and both
    // are given the same ca.pem path.
    server_ = std::make_unique<testsupport::LoopbackHTTPS>(
        std::vector<std::string>{"photos.example", "cdn.example", "evil.example"}, tmp_.Join("ca.pem"),
        [this](const testsupport::LoopbackHTTPS::Request& req) { return answer(req); });
    const std::string port = std::to_string(server_->port());
    // The test's server stands in for public names on port 443; the address
    // test admits it and nothing else that the block list refuses.
    fetcher_ = std::make_unique<Fetcher>(newFetcher(
        [](std::string_view ip) { return ip != "127.0.0.1" && BlockedIP(ip); },
        {.CAFile = tmp_.Join("ca.pem"),
         .ConnectTo = {"photos.example:443:127.0.0.1:" + port, "cdn.example:443:127.0.0.1:" + port,
                       "evil.example:443:10.1.2.3:443"}}));
  }
  // Demo mode is a process-wide switch, so it is turned off here even when a test ends early.
  void TearDown() override { netaccess::SetDemo(false); }

  Reply answer(const testsupport::LoopbackHTTPS::Request& req) {
    const std::string& t = req.target;
    if (t == "/ok.jpg") return {200, "jpeg-bytes"};
    // One byte over the default maximum of fetch below; /exact.jpg sits right on it.
    if (t == "/big.jpg") return {200, std::string(101, 'x')};
    if (t == "/exact.jpg") return {200, std::string(100, 'x')};
    // From /hop/n a download needs n + 2 requests: /hop/1 leads to /hop/0 and then to the photo on
    // the other host, three in all. The inner hops use a relative Location, the last an absolute
    // one.
    if (t.starts_with("/hop/")) {
      const int n = std::stoi(t.substr(5));
      return {302, "", {{"Location", n == 0 ? "https://cdn.example/ok.jpg" : fmt::format("/hop/{}", n - 1)}}};
    }
    if (t == "/to-http") return {301, "", {{"Location", "http://cdn.example/ok.jpg"}}};
    if (t == "/to-private") return {307, "", {{"Location", "https://10.0.0.7/ok.jpg"}}};
    // 70 KiB in one header is 71680 bytes, over the limit of 65536.
    if (t == "/headers") return {200, "x", {{"X-Filler", std::string(70 * 1024, 'h')}}};
    if (t == "/partial") return {206, "jpeg-bytes"};
    return {404, "no such photo"};
  }
  // Folds a result into one string for the table: the body on success, or "!" and the short text
  // of the known error. Details wrapped around that error are dropped, so a 404 and a redirect too
  // many both read "!download failed".
  std::string fetch(std::string_view url, int64_t max = 100) {
    auto got = fetcher_->Fetch(ctx_, url, max);
    if (got) return *got;
    for (const auto* known : {&ErrAddressNotAllowed, &ErrDownloadFailed, &ErrFileTooBig}) {
      if (Is(got.error(), *known)) return "!" + known->message().substr(std::string("photoimport: ").size());
    }
    return "!" + got.error().message();
  }

  Context ctx_;
  dbtest::TempDir tmp_;
  std::unique_ptr<testsupport::LoopbackHTTPS> server_;
  std::unique_ptr<Fetcher> fetcher_;
};

TEST_F(PhotoWebFetch, DownloadsWithinTheRules) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://photos.example/ok.jpg", "jpeg-bytes"},
      {"https://photos.example/missing.jpg", "!download failed"},
      {"https://photos.example/partial", "!download failed"},
      {"https://photos.example/hop/1", "jpeg-bytes"},
      {"https://photos.example/hop/2", "!download failed"},
      {"https://photos.example/to-http", "!address not allowed"},
      {"https://photos.example/to-private", "!address not allowed"},
      {"https://evil.example/ok.jpg", "!address not allowed"},
      {"https://photos.example/headers", "!download failed"},
      {"https://photos.example/exact.jpg", std::string(100, 'x')},
      {"https://photos.example/big.jpg", "!file too big"},
  };
  // Run in table order, and the check of the first request's user agent below relies on a case
  // that reaches the server coming first.
  for (const auto& c : cases) EXPECT_EQ(fetch(c.url), c.want) << c.url;

  const auto seen = server_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().user_agent, "Corvane-photo-import");
  // Only /hop/1 gets as far as cdn.example. With /hop/2 the third request is answered by yet
  // another redirect, and /to-http is refused by checkURL before a connection.
  size_t to_cdn = 0;
  for (const auto& r : seen) to_cdn += r.host.starts_with("cdn.example");
  EXPECT_EQ(to_cdn, 1u) << "two redirects followed once, the third never asked, the http one never connected";

  // The same URL succeeded as the first case, so the switch alone makes the difference.
  netaccess::SetDemo(true);
  EXPECT_EQ(fetch("https://photos.example/ok.jpg"), "!download failed") << "demo mode";
}

}  // namespace
}  // namespace cv::photoimport
