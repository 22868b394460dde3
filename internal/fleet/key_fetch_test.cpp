/*
 * Tests the key fetch from both ends. The first test runs it inside a key store and checks which
 * settings let a till make its own key; the second calls it directly against a loopback main till
 * with a pinned certificate. Both write the sync settings to the test database before each case,
 * because the fetch reads them on every call.
 */
#include "internal/fleet/key_fetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/base64.h"
#include "internal/dbtest/store_test.h"
#include "internal/lantls/cert.h"
#include "internal/lantls/fake_main_till_peer_test.h"
#include "internal/lantls/peer_transport.h"
#include "internal/lantls/sniff_listener.h"
#include "platform/http/http.h"
#include "tests/support/loopback_till.h"

namespace cv::fleet {
namespace {

class KeyFetchTest : public dbtest::StoreTest {};

// A blank main till address counts as none, even with a bearer set. Once an address is there,
// neither a missing bearer nor a silent main till may lead to a new key.
TEST_F(KeyFetchTest, OnlyATillWithoutAMainTillMakesAKey) {
  struct Case {
    std::string name;
    std::optional<std::string> primary, bearer;
    bool makes_key;
    std::string err;
  } cases[] = {
      {"stand-alone", std::nullopt, std::nullopt, true, ""},
      {"blank primary", " ", "b", true, ""},
      {"following without a bearer", "https://main.local:8080", " ", false,
       "secrets: encryption key not available yet: no bearer to ask the main till"},
      {"following a main till that does not answer", "http://127.0.0.1:1", "b", false,
       "secrets: encryption key not available yet: primary unreachable: "},
  };
  for (const auto& c : cases) {
    // The cases share one database, so the rows of the case before must go first.
    Exec("DELETE FROM settings WHERE key LIKE 'sync.%'");
    for (const auto& [key, value] : {std::pair{"sync.primary_url", c.primary}, std::pair{"sync.bearer", c.bearer}}) {
      // No value leaves the row out altogether, while " " stores a blank one; the table covers
      // both.
      if (!value) continue;
      ASSERT_TRUE(DB().Exec(ctx_, "INSERT INTO settings (key, value) VALUES (?, ?)", key, *value));
    }
    // The index of the case (&c - cases) gives each its own directory, so a key file made by the
    // first case cannot satisfy a later one.
    std::string path = fx_->dir() + "/secrets-" + std::to_string(&c - cases) + "/key.bin";
    secrets::KeyStore ks(path, PrimaryKeyFetch(DB()));
    auto key = ks.Load(ctx_);
    EXPECT_EQ(bool(key), c.makes_key) << c.name;
    // A refused load must leave no key file behind either, or the next load could take it for this
    // till's key.
    EXPECT_EQ(std::filesystem::exists(path), c.makes_key) << c.name;
    if (!key) {
      EXPECT_TRUE(Is(key.error(), secrets::ErrKeyUnavailable)) << c.name;
      // Only the start is compared, since the transport's own error text follows "primary
      // unreachable: ".
      EXPECT_TRUE(key.error().message().starts_with(c.err)) << c.name << ": " << key.error().message();
    }
  }
}

// A main till on a loopback port with its LAN identity, answering the key
// route for one bearer as its peer API does.
class KeyServingMain {
 public:
  // The handler copies the body because it runs after the constructor's argument is gone. A
  // different path or bearer gets the 401, whatever body the case carries.
  explicit KeyServingMain(std::string dir, std::string body)
      : till_(dir, [body](http::ResponseWriter& w, http::Request& r) {
          if (r.path() != "/api/sync/secrets-key" || r.header().Get("Authorization") != "Bearer b") {
            w.WriteHeader(401);
            // A failed write shows in what the test's client reads.
            (void)w.Write(R"({"data":null,"error":"unauthorized"})");
            return;
          }
          w.header().Set("Content-Type", "application/json");
          // A failed write shows in what the test's client reads.
          (void)w.Write(body);
        }) {}
  std::string base() const { return till_.Base(); }
  const std::string& pin() const { return till_.Pin(); }

 private:
  testsupport::LoopbackTill till_;
};

// Each row breaks one step of the fetch: the pin, the status, the JSON shape, the Base64 or the
// length. The message start shows which step stopped it, so a case cannot pass by failing
// somewhere else.
TEST_F(KeyFetchTest, AFollowingTillTakesItsMainTillsKeyOverThePinnedLink) {
  const std::string key(32, '\x07');
  struct Case {
    std::string name;
    std::string body;
    std::string bearer;
    bool wrong_pin;
    std::string err;  // empty: the main till's key is taken
  } cases[] = {
      {"the key", R"({"error":null,"data":{"key":")" + Base64Encode(key) + R"("}})", "b", false, ""},
      {"refused bearer", "", "other", false, "primary answered 401 Unauthorized"},
      {"short key", R"({"data":{"key":")" + Base64Encode("short") + R"("}})", "b", false,
       "primary returned a 5-byte key, want 32"},
      {"not base64", R"({"data":{"key":"***"}})", "b", false, "bad key encoding: "},
      {"no key", R"({"data":{}})", "b", false, "bad response: "},
      {"another key at the address", "", "b", true, "primary unreachable: "},
  };
  for (const auto& c : cases) {
    KeyServingMain main(fx_->dir() + "/main-tls-" + std::to_string(&c - cases), c.body);
    // Sends the peer client to this case's main till with the pin to expect. The lambda refers to
    // main and c, so it must not be used beyond this iteration.
    auto restore = lantls::testing::UseMainTillAt([&](const Context&) -> Result<lantls::PeerTarget> {
      // The 64 "a" characters do not match the served certificate, so that case fails on the
      // connection, before any status or body is read.
      return lantls::PeerTarget{main.base(), c.wrong_pin ? std::string(64, 'a') : main.pin(), ""};
    });
    Exec("DELETE FROM settings WHERE key LIKE 'sync.%'");
    // The added slash checks that the fetch drops it; otherwise the request path would start with
    // "//api" and not match the handler's.
    ASSERT_TRUE(DB().Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('sync.primary_url', ?)", main.base() + "/"));
    ASSERT_TRUE(DB().Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('sync.bearer', ?)", c.bearer));
    auto got = PrimaryKeyFetch(DB())(ctx_);
    // Comes before the assertions below, which can leave the test early.
    restore();
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // The first dereference opens the result, the second the optional key.
      EXPECT_EQ(**got, key) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.err)) << c.name << ": " << got.error().message();
    // The message alone would look like any unreachable main till; the wrapped cause tells a wrong
    // pin apart.
    if (c.wrong_pin) {
      EXPECT_TRUE(Is(got.error(), lantls::ErrPinMismatch)) << c.name;
    }
  }
}

}  // namespace
}  // namespace cv::fleet
