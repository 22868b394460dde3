/*
 * Checks the proof route and the link chip over a real connection, with two tills put straight
 * into the database. Expected proofs are computed with the same PrimaryProof function the handler
 * uses, so the tests pin down which inputs go into a proof rather than the digest itself. The
 * limiter runs on the fixture's now_: Prove advances it on every call, while the rate-limit test
 * calls the route directly to keep it still.
 */
#include "internal/pages/fleet/primary_proof.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/fleet/primary_watch.h"
#include "internal/fleet/tills_repo.h"
#include "internal/fleet/verification.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/pages/sync_auth.h"

namespace cv::pages::fleet {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

// 64 hex digits, the length the route demands.
const std::string kNonce(64, 'a');

class PrimaryProofTest : public testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    registerPrimaryProof(router_, deps_, limiter_);
    registerMainTillStatus(router_, deps_);
    ServeBoth();
    // t1 has no previous bearer and t2 has one, which covers the answers without and with
    // prev_proof.
    ASSERT_TRUE(fx_->db().Exec(ctx_,
                               "INSERT INTO tills (id, name, bearer_hash, bearer_prev_hash) VALUES "
                               "('t1', 'Bar', ?, NULL), ('t2', 'Kiosk', ?, ?)",
                               hashBearer("b-1"), hashBearer("b-2"), hashBearer("b-2-old")));
    main_id_ = cv::fleet::LANTillID(ctx_, fx_->db()).value();
  }
  // At 7 s a step, at most nine calls fall within 60 s (0, 7 and so on to 56), below the limiter's
  // ten. A given host replaces the Host header alone; the connection still goes to the test
  // server, and that mismatch is what the address cases need.
  Answer Prove(const std::string& body, bool tls = true, std::string host = "") {
    now_ += 7s;  // six proofs a minute stay within the limit
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!host.empty()) headers.push_back("Host: " + host);
    return Call("POST", "/api/sync/primary-proof", body, headers, tls);
  }
  static std::string Body(std::string till, std::string nonce = kNonce) {
    return nlohmann::json{{"till_id", till}, {"nonce", nonce}}.dump();
  }
  std::string main_id_;
  Time now_ = ParseRFC3339("2026-12-18T10:00:00Z")->time;
  // The lambda reads now_ through this at each call, so moving the member moves the limiter's
  // time.
  std::shared_ptr<pairRateLimiter> limiter_ = std::make_shared<pairRateLimiter>(60s, 10, [this] { return now_; });
};

TEST_F(PrimaryProofTest, TheAnswerProvesThePairingForTheAddressAsked) {
  Answer tls = Prove(Body("t1"));
  ASSERT_EQ(tls.status, 200) << tls.body;
  auto data = nlohmann::json::parse(tls.body)["data"];
  EXPECT_EQ(data["primary_till_id"], main_id_);
  // Host() is part of the proof, so an answer obtained through another address would not match.
  EXPECT_EQ(data["proof"], cv::fleet::PrimaryProof(hashBearer("b-1"), main_id_, "t1", kNonce, Host(), cert_->Pin()));
  EXPECT_FALSE(data.contains("prev_proof")) << "no previous bearer";
  Answer plain = Prove(Body("t1"), false);
  auto plain_data = nlohmann::json::parse(plain.body)["data"];
  // The same till, nonce and host with an empty pin, so the pin alone makes the two proofs differ.
  EXPECT_EQ(plain_data["proof"], cv::fleet::PrimaryProof(hashBearer("b-1"), main_id_, "t1", kNonce, Host(), ""))
      << "over plain HTTP the pin is not part of it";
  EXPECT_NE(plain_data["proof"], data["proof"]);
  // For t2 the additional proof is keyed by the old bearer's hash, with the other inputs
  // unchanged.
  auto pending = nlohmann::json::parse(Prove(Body("t2")).body)["data"];
  EXPECT_EQ(pending["prev_proof"],
            cv::fleet::PrimaryProof(hashBearer("b-2-old"), main_id_, "t2", kNonce, Host(), cert_->Pin()));
  // Takes the resolver branch of hostIsThisTill, which a numeric Host never reaches.
  Answer by_name = Prove(Body("t1"), true, "localhost:" + std::to_string(port_));
  EXPECT_EQ(by_name.status, 200) << "a name that resolves to the connection's address: " << by_name.body;
}

TEST_F(PrimaryProofTest, RequestsThatProveNothing) {
  // The two long ids mark the boundary: 64 bytes pass the shape check and fail as an unknown till
  // with 404, 65 bytes fail the shape check with 400. answer is looked for as a part of the body,
  // so the empty one in the 413 case leaves the status as the only check.
  struct Case {
    std::string what, body, host;
    long status;
    std::string answer;
  } cases[] = {
      {"a till id of 64 bytes", Body(std::string(64, 'x')), "", 404, "404 page not found"},
      {"a till id of 65 bytes", Body(std::string(65, 'x')), "", 400, "till_id and a 32-byte hex nonce are required"},
      {"a blank till id", Body("   "), "", 400, "till_id and a 32-byte hex nonce are required"},
      {"a nonce of 62 hex digits", Body("t1", std::string(62, 'a')), "", 400, "32-byte hex nonce"},
      {"a nonce with a letter that is no hex digit", Body("t1", std::string(63, 'a') + "g"), "", 400, "32-byte hex nonce"},
      {"no JSON", "till_id=t1", "", 400, "32-byte hex nonce"},
      {"another port of this till's address", Body("t1"), "127.0.0.1:1", 404, "404 page not found"},
      {"another address", Body("t1"), "10.9.9.9:" + std::to_string(port_), 404, "404 page not found"},
      {"a body over 1024 bytes", Body("t1") + std::string(1100, ' '), "", 413, ""},
  };
  for (const Case& c : cases) {
    Answer a = Prove(c.body, true, c.host);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_NE(a.body.find(c.answer), std::string::npos) << c.what << ": " << a.body;
  }
  // Comes after the table, because with a primary set even the valid challenge of t1 gets 404.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://10.0.0.1:8080"));
  EXPECT_EQ(Prove(Body("t1")).status, 404) << "an additional till proves nobody's pairing";
}

// Uses Call and not Prove, so now_ stands still and the eleven requests fall in the same instant.
TEST_F(PrimaryProofTest, TheEleventhProofOfAMinuteIsRefused) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Call("POST", "/api/sync/primary-proof", Body("t1"), {"Content-Type: application/json"}).status, 200);
  }
  Answer eleventh = Call("POST", "/api/sync/primary-proof", Body("t1"), {"Content-Type: application/json"});
  EXPECT_EQ(eleventh.status, 429);
  // The refusal keeps the JSON envelope of a normal answer, with data null and the reason in
  // error.
  EXPECT_EQ(nlohmann::json::parse(eleventh.body), (nlohmann::json{{"data", nullptr}, {"error", "too many proof requests"}}));
  // One second past the window of 60 s, so the earlier ten no longer count.
  now_ += 61s;
  EXPECT_EQ(Call("POST", "/api/sync/primary-proof", Body("t1"), {"Content-Type: application/json"}).status, 200);
}

TEST_F(PrimaryProofTest, TheChipFollowsTheLinkView) {
  // A cashier's session is enough to see the chip.
  auto chip = [&] { return Call("GET", "/ui/main-till-status", "", {Cookie(cashier_token_)}); };
  Answer main_till = chip();
  EXPECT_EQ(main_till.status, 200);
  EXPECT_EQ(main_till.body, "") << "no chip on a main or single till";
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://10.0.0.1:8080"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", "b"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.till_id", "t9"));
  // With a primary, a bearer and a till id set and no watch yet to report a failure, the link
  // counts as polling.
  EXPECT_NE(chip().body.find("data-link-state=\"polling\""), std::string::npos);
  // The route holds deps_ by reference, so a watch set after registration is still seen by the
  // next request.
  deps_.PrimaryWatch = std::make_shared<cv::fleet::PrimaryWatch>(deps_.Settings);
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.last_contact_at", "2026-12-18T09:30:00Z"));
  // The chip's state after the failure is what is checked.
  (void)deps_.PrimaryWatch->ContactFailed(ctx_);
  Answer away = chip();
  EXPECT_NE(away.body.find("data-link-state=\"unreachable\""), std::string::npos) << away.body;
  EXPECT_NE(away.body.find("Main till not reachable since"), std::string::npos) << away.body;
  EXPECT_NE(away.body.find("href=\"/tills\""), std::string::npos);
  // The failed contact still stands, yet the missing till id decides the state: rejoin goes before
  // unreachable.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.till_id", ""));
  EXPECT_NE(chip().body.find("data-link-state=\"rejoin\""), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::fleet
