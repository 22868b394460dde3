#include "internal/pages/fleet/sync_link.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/fleet/pairing_repo.h"
#include "internal/fleet/tills_repo.h"
#include "internal/fleet/verification.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pages/fleet/pairing_api.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/pages/sync_auth.h"
#include "internal/cardreaders/card_readers_repo.h"
#include "internal/readerlink/reader_hub.h"
#include "internal/syncstore/admin_bundle.h"
#include "internal/tilllink/envelope.h"
#include "internal/tilllink/hub.h"
#include "internal/tilllink/memconn_test.h"
#include "internal/tilllink/pending_hub.h"
#include "internal/tilllink/ws.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace cv::pages::fleet {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

class SyncLinkTest : public testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    links_.PendingLinks = std::make_shared<tilllink::PendingHub>(
        tilllink::Config{.PingInterval = std::chrono::hours(1), .PeerTimeout = std::chrono::hours(2)});
    links_.Link = newSyncLinkHub(deps_);
    registerPairingAPI(router_, deps_, links_, nullptr);
    registerSyncLink(router_, deps_, links_, limiter_);
    ServeBoth();
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO tills (id, name, bearer_hash) VALUES ('t1', 'Bar', ?)",
                               hashBearer("bearer-1")));
  }
  void TearDown() override {
    links_.PendingLinks->Close();
    links_.Link->Close();
    FleetTest::TearDown();
  }
  std::string Pending(const std::string& secret) {
    return cv::fleet::PairingRepo()
        .CreatePendingRequestWithRole(ctx_, fx_->db(), "Phone", SHA256Hex(secret), "additional",
                                      cert_->Pin(), 600s, std::string(64, 'n'))
        .value();
  }

  Time now_ = ParseRFC3339("2026-12-18T10:00:00Z")->time;
  std::shared_ptr<pairRateLimiter> limiter_ = std::make_shared<pairRateLimiter>(60s, 5, [this] { return now_; });
};

// Who may open the link, and how each other caller is sent away.
TEST_F(SyncLinkTest, CallersOfTheLinkRoute) {
  const std::string secret(64, '3');
  const std::string id = Pending(secret);
  const std::string pair_id = "X-CV-Pair-Request-Id: " + id, pair_secret = "X-CV-Pair-Request-Secret: " + secret;
  struct Case {
    std::string label;
    std::vector<std::string> headers;
    bool tls;
    std::string query, primary_url, replaced;
    long status;
    std::string body;
  } cases[] = {
      {"a pair request id beside a bearer", {pair_id, pair_secret, "Authorization: Bearer bearer-1"}, true, "", "", "",
       401, "unauthorized"},
      {"a waiting device over plain HTTP", {pair_id, pair_secret}, false, "", "", "", 401, "unauthorized"},
      {"a waiting device with a query", {pair_id, pair_secret}, true, "?x=1", "", "", 401, "unauthorized"},
      {"a wrong secret", {pair_id, "X-CV-Pair-Request-Secret: " + std::string(64, '4')}, true, "", "", "", 401,
       "unauthorized"},
      {"an unknown request", {"X-CV-Pair-Request-Id: nope", pair_secret}, true, "", "", "", 401, "unauthorized"},
      {"a waiting device on a till that follows a main till", {pair_id, pair_secret}, true, "", "http://10.0.0.1:8080",
       "", 409, "connect to the main till"},
      {"a wrong bearer", {"Authorization: Bearer nope"}, true, "", "", "", 401, "unauthorized"},
      {"a till on a till that follows a main till", {"Authorization: Bearer bearer-1"}, true, "", "http://10.0.0.1:8080",
       "", 409, "connect to the main till"},
      {"a till of a replaced main till", {"Authorization: Bearer bearer-1"}, true, "", "", "1", 409,
       R"("error":"till_replaced")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    now_ += 61s;
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", c.primary_url));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "till_identity.replaced", c.replaced));
    Answer a = Call("GET", "/api/sync/link" + c.query, "", c.headers, c.tls);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
  }
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", ""));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "till_identity.replaced", ""));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Call("GET", "/api/sync/link", "", {"X-CV-Pair-Request-Id: x"}).status, 401);
  Answer sixth = Call("GET", "/api/sync/link", "", {"X-CV-Pair-Request-Id: x"});
  EXPECT_EQ(sixth.status, 429) << "the sixth waiting-link attempt of a minute";
  EXPECT_EQ(sixth.Header("Retry-After"), "60");
}

// A device that waits on the link hears the approval at once; its secret
// counts as revealed, so the main till shows the code.
TEST_F(SyncLinkTest, AWaitingDeviceHearsTheOutcome) {
  const std::string secret(64, '6');
  const std::string id = Pending(secret);
  auto conn = tilllink::dialPinned(Context(), BaseURL(true) + "/api/sync/link", cert_->Pin(),
                                   {{"X-CV-Pair-Request-Id", id}, {"X-CV-Pair-Request-Secret", secret}}, 4096);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(testsupport::Eventually([&] { return links_.PendingLinks->Len() == 1; }));
  EXPECT_EQ(cv::fleet::PairingRepo().GetByID(ctx_, fx_->db(), id).value().row.Reveal,
            cv::fleet::revealDigest(secret, std::string(64, 'n')));
  links_.PendingLinks->Resolve(id, "approved");
  auto frame = (*conn)->Read(Context());
  ASSERT_TRUE(frame) << frame.error();
  auto env = tilllink::Decode(*frame).env;
  EXPECT_EQ(env.type, "pairing");
  EXPECT_EQ(nlohmann::json::parse(env.payload.value_or("null")), (nlohmann::json{{"status", "approved"}}));
  EXPECT_FALSE((*conn)->Read(Context())) << "the link closes once it has told";
}

TEST_F(SyncLinkTest, ATillsReportedName) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO registers (id, name) VALUES ('reg-t1', 'Bar')"));
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO audit_log (id, actor_id, entity_type, entity_id, action, data_json, created_at) "
                             "VALUES ('a1', 'system', 'till', 't1', 'till_enrolled', '{\"register_id\":\"reg-t1\"}', "
                             "'2026-12-18T09:00:00Z')"));
  struct Step {
    std::string label, reported;
    bool warned;
    std::string stored;
  } steps[] = {
      {"blanks only", "   ", false, "Bar"},
      {"an unusable name", "Bar\tTwo", true, "Bar"},
      {"the same unusable name again", "Bar\tTwo", false, "Bar"},
      {"a usable one", " Terrace ", false, "Terrace"},
      {"the unusable one once more", "Bar\tTwo", true, "Terrace"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    std::string log = testsupport::Logged([&] { applyReportedTillName(deps_, "t1", s.reported); });
    EXPECT_EQ(log.find("reported an unusable name") != std::string::npos, s.warned) << log;
    auto stored = fx_->db().QueryRow(ctx_, "SELECT name FROM tills WHERE id = 't1'").Get<std::string>();
    EXPECT_EQ(stored.value_or("?"), s.stored);
  }
  auto reg = fx_->db().QueryRow(ctx_, "SELECT name FROM registers WHERE id = 'reg-t1'").Get<std::string>();
  EXPECT_EQ(reg.value_or("?"), "Terrace") << "the till's register follows its name";
}

// A shop-wide admin change is nudged to linked tills, also one made right
// after a till's hello, before the watch looked again.
TEST_F(SyncLinkTest, AdminChangesAreNudged) {
  tasks::Group wg;
  auto [watch_ctx, stop] = WithCancel(Context());
  runLinkAdminWatch(watch_ctx, deps_, links_, wg, 1s);
  auto to_hub = std::make_shared<tilllink::Pipe>(), from_hub = std::make_shared<tilllink::Pipe>();
  std::thread linked([&] { links_.Link->ServeConn("t1", std::make_unique<tilllink::MemConn>(to_hub, from_hub)); });
  auto hello = tilllink::nextFrame(*from_hub, "hello", testsupport::kHangLimit);
  ASSERT_TRUE(hello);
  auto h = tilllink::DecodeHello(hello->payload.value_or(""));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->role, "main");
  EXPECT_EQ(h->tls_pin.value_or(""), cert_->Pin());
  EXPECT_EQ(h->till_id, cv::fleet::LANTillID(ctx_, fx_->db()).value());
  EXPECT_EQ(h->cursors, mainCursors(ctx_, deps_)) << "the hello carries the versions the pulls answer";
  tilllink::pushFrame(*to_hub, R"({"v":1,"id":"r1","type":"hello","payload":{"role":"additional"}})");
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1"));
  auto sync = tilllink::nextFrame(*from_hub, "sync", testsupport::kHangLimit);
  ASSERT_TRUE(sync) << "one change, nudged once the watch looks";
  EXPECT_EQ(tilllink::DecodeSyncMask(sync->payload.value_or("")), 1u) << "the admin scope";
  stop();
  wg.Wait();
  links_.Link->Disconnect("t1");
  linked.join();
}

// The versions in the hello are those the pulls answer, each moving with its
// own data only: a linked till pulls at once what it lacks, and nothing more.
TEST_F(SyncLinkTest, TheHelloCarriesTheVersionsOfTheShopData) {
  tilllink::Cursors was = mainCursors(ctx_, deps_);
  EXPECT_EQ(was.admin, syncstore::SyncAdminRepo(fx_->db()).AdminFingerprint(ctx_).value());
  EXPECT_FALSE(was.plugins.empty());
  EXPECT_FALSE(was.stock_version.empty()) << "an empty stock has a version too";
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, name, sku, base_price) VALUES ('i1', 'Tea', 'T1', 250)"));
  tilllink::Cursors item = mainCursors(ctx_, deps_);
  EXPECT_NE(item.admin, was.admin);
  EXPECT_EQ(item.plugins, was.plugins);
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('v1', 'i1', "
                                   "'loc_main', 7)"));
  tilllink::Cursors stocked = mainCursors(ctx_, deps_);
  EXPECT_NE(stocked.stock_version, item.stock_version);
  EXPECT_EQ(stocked.admin, item.admin);
}

// A phone paired as a card reader links with its bearer over TLS on the key
// it is bound to: it hears which reader it is and the next key's pin,
// reports its state, and is cut off the moment it is revoked.
TEST_F(SyncLinkTest, APairedPhoneLinksAsACardReader) {
  links_.ReaderLinks = std::make_shared<readerlink::ReaderHub>(
      links_.Link, readerlink::ReaderHubOptions{.NextPin = [] { return std::string("pin-next"); }});
  cardreaders::CardReaderRepo repo(deps_.Db);
  auto phone = repo.CreatePaired(ctx_, hashBearer("reader-bearer"), cert_->Pin(),
                                 {.Name = "Phone", .MethodKey = "card", .PluginID = "pay", .ReaderRef = "rd_1", .Kind = "phone"});
  auto stale = repo.CreatePaired(ctx_, hashBearer("stale-bearer"), "another-pin",
                                 {.Name = "Old phone", .MethodKey = "card", .PluginID = "pay", .ReaderRef = "rd_2", .Kind = "phone"});
  ASSERT_TRUE(phone && stale);
  EXPECT_EQ(Call("GET", "/api/sync/link", "", {"Authorization: Bearer reader-bearer"}, false).status, 401)
      << "never over plain HTTP";
  EXPECT_EQ(Call("GET", "/api/sync/link", "", {"Authorization: Bearer stale-bearer"}).status, 401)
      << "bound to another key";

  auto conn = tilllink::dialPinned(Context(), BaseURL(true) + "/api/sync/link", cert_->Pin(),
                                   {{"Authorization", "Bearer reader-bearer"}}, 1 << 16);
  ASSERT_TRUE(conn) << conn.error();
  auto hello = (*conn)->Read(Context());
  ASSERT_TRUE(hello) << hello.error();
  auto env = tilllink::Decode(*hello).env;
  EXPECT_EQ(env.type, "hello");
  EXPECT_EQ(nlohmann::json::parse(env.payload.value_or("null")),
            (nlohmann::json{{"role", "main"}, {"reader_protocol", 1}, {"reader_id", phone->ID}, {"next_pin", "pin-next"}}));
  EXPECT_EQ(links_.ReaderLinks->ReaderState(phone->ID), readerlink::ReaderStatus{});
  ASSERT_TRUE((*conn)->Write(Context(), R"({"v":1,"id":"p-1","type":"reader.status","payload":{"state":"ready"}})"));
  ASSERT_TRUE(testsupport::Eventually([&] {
    return links_.ReaderLinks->ReaderState(phone->ID) == readerlink::ReaderStatus{"ready", ""};
  }));
  auto seen = fx_->db().QueryRow(ctx_, "SELECT last_ip FROM card_reader_credentials WHERE reader_id = ?", phone->ID)
                  .Get<std::string>();
  EXPECT_EQ(seen.value_or(""), "127.0.0.1");

  links_.ReaderLinks->DisconnectReader(phone->ID);
  for (;;) {
    auto frame = (*conn)->Read(Context());
    if (frame) continue;
    EXPECT_EQ(tilllink::remoteCloseCode(frame.error()), tilllink::close::kRevoked) << frame.error();
    break;
  }
  links_.ReaderLinks.reset();
}

}  // namespace
}  // namespace cv::pages::fleet
