/*
 * Plays devices, managers and a relay against the real pairing routes, served over TLS and plain
 * HTTP on the fixture's port, and compares answers with stored rows and audit entries. The fixture
 * registers the join, enrolment, bearer and reader routes beside the pairing ones, so a test can
 * follow a device to the end. The limiters run on a clock that stands still until a test moves it:
 * Later opens a fresh minute, and Poll steps past the spacing of polls. A device must poll with
 * its secret before a manager can approve it, which is why many tests expect a 404 first.
 */
#include "internal/pages/fleet/pairing_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/cardreaders/reader_plugin_test.h"
#include "internal/db/uuid.h"
#include "internal/fleet/enrol_tokens.h"
#include "internal/fleet/pairing_repo.h"
#include "internal/fleet/verification.h"
#include "internal/lantls/peer_conn.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pages/fleet/bearer_rotate.h"
#include "internal/pages/fleet/pairing_join.h"
#include "internal/pages/fleet/reader_pairing.h"
#include "internal/pages/fleet/sync_api.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/pages/pages_fixture_test.h"

namespace cv::pages::fleet {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char may hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Builds the body through the HTTP library's encoder, so spaces and signs in names arrive as they
// were meant.
std::string Form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  http::Values v;
  for (const auto& [k, val] : fields) v.Add(k, val);
  return v.Encode();
}

// One router plays both main till and joining till. Requests that a real device would send go
// through Request and Poll; those of a signed-in person go through AsManager.
class PairingTest : public testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "till.name", "Front Counter"));
    registerSyncAPI(router_, deps_, links_, tokens_);
    // The same limits as the defaults, but read from now_. The lambdas hold this, so the clock can
    // be moved after registration.
    registerPairingAPI(router_, deps_, links_, tokens_,
                       {.requests = std::make_shared<pairRateLimiter>(60s, 5, [this] { return now_; }),
                        .polls = std::make_shared<pairRateLimiter>(60s, 120, [this] { return now_; }),
                        .per_request = std::make_shared<pairRateLimiter>(1500ms, 1, [this] { return now_; })});
    registerPairingJoinAPI(router_, deps_);
    registerSyncBearerRotate(router_, deps_);
    registerReaderManagement(router_, deps_, links_);
    // Comes last, so that the routes are in place before the first request can arrive.
    ServeBoth();
  }
  // The clock of the limiters moves on by a minute: every limit is fresh.
  void Later() { now_ += 61s; }

  // An empty role is sent as "", which the route takes like a role left out. With tls false the
  // same body goes over plain HTTP.
  Answer Request(const std::string& name, const std::string& commitment, const std::string& role = "",
                 bool tls = true) {
    return PostJSON("/api/sync/pair-request",
                    nlohmann::json{{"device_name", name}, {"commitment", commitment}, {"role", role}}.dump(), tls);
  }
  Answer Poll(const std::string& id, const std::string& secret) {
    // Two seconds exceed the 1.5 s between polls of one request, so repeated calls of this helper
    // do not run into that limit.
    now_ += 2s;
    return Call("GET", "/api/sync/pair-requests/" + id, "",
                secret.empty() ? std::vector<std::string>{} : std::vector<std::string>{"X-CV-Pair-Request-Secret: " + secret});
  }
  Answer AsManager(const std::string& method, const std::string& path, const std::string& form = "",
                   const std::string& token = "") {
    // A form post from a browser: session cookie, the origin of the page itself and the form's
    // content type. An empty token stands for the manager's session.
    return Call(method, path, form,
                {Cookie(token.empty() ? manager_token_ : token), "Origin: " + BaseURL(true),
                 "Content-Type: application/x-www-form-urlencoded"});
  }
  std::string TillID() { return cv::fleet::LANTillID(ctx_, fx_->db()).value(); }
  // The code the main till lists for the request; "" while it shows none.
  std::string ListedCode(const std::string& id) {
    Answer list = AsManager("GET", "/api/sync/pair-requests");
    EXPECT_EQ(list.status, 200) << list.body;
    auto j = nlohmann::json::parse(list.body);
    for (const auto& p : j["data"]["pending"]) {
      if (p["id"] == id) return p["verification_code"];
    }
    // A text no code can equal, so a request missing from the list is told apart from one that is
    // listed without a code.
    return "(not listed)";
  }

  // One payment plug-in whose "acme_card" entry lists card readers.
  void SeedReaderMethod() {
    for (std::string_view sql : cardreaders::testing::kReaderPluginRows) {
      // Leaves this helper only. A test that goes on without the rows then fails at its own
      // checks.
      ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql;
    }
  }
  // A phone paired as a card reader: its reader id and bearer.
  std::pair<std::string, std::string> PairPhone(const std::string& secret) {
    // A fresh minute first, so that this pairing does not count against requests the test made
    // earlier.
    Later();
    Answer asked = Request("Phone", SHA256Hex(secret), "card_reader");
    EXPECT_EQ(asked.status, 200) << asked.body;
    std::string id = nlohmann::json::parse(asked.body)["data"]["id"];
    // The 404 is expected, and the poll is still needed: it stores the reveal without which the
    // approval would be refused.
    EXPECT_EQ(Poll(id, secret).status, 404);
    EXPECT_EQ(AsManager("POST", "/api/sync/pair-requests/" + id + "/approve", Form({{"manager_pin", "2222"}})).status,
              200);
    Answer paired = Poll(id, secret);
    EXPECT_EQ(paired.status, 200) << paired.body;
    auto d = nlohmann::json::parse(paired.body, nullptr, false);
    // Two empty strings when the answer was not readable; callers assert on one of them before
    // they go on.
    if (!d.is_object()) return {};
    return {d["data"]["reader_id"], d["data"]["bearer"]};
  }

  // Read by the limiters alone. A fixed start makes the outcome of the limits independent of how
  // fast the test runs.
  Time now_ = ParseRFC3339("2026-12-18T10:00:00Z")->time;
  // Shared by the enrolment and the pairing routes, so a token issued on approval can be spent at
  // enrolment.
  std::shared_ptr<cv::fleet::enrolTokens> tokens_ = std::make_shared<cv::fleet::enrolTokens>();
};

// What a device may send as its pair request, and what each is answered.
TEST_F(PairingTest, PairRequestsAsOneTable) {
  // The hash of a secret, as a device would send it. The cases bend this one value: capitals, one
  // character short, or replaced by letters that are no hex.
  const std::string commitment = SHA256Hex(std::string(64, '1'));
  struct Case {
    std::string label, body;
    bool tls;
    long status;
    std::string answer;  // a part of the body
    bool stored;
  } cases[] = {
      {"a till asking to pair", nlohmann::json{{"device_name", " Bar "}, {"commitment", commitment}}.dump(), true, 200,
       R"("pending_link":true)", true},
      {"the commitment in capitals", nlohmann::json{{"device_name", "Bar 2"}, {"commitment", Upper(commitment)},
                                                    {"role", "satellite"}}.dump(),
       true, 200, R"("id":")", true},
      {"plain HTTP", nlohmann::json{{"device_name", "Bar 3"}, {"commitment", commitment}}.dump(), false, 403,
       "pinned TLS", false},
      {"not JSON", "{", true, 400, "invalid request body", false},
      {"a commitment that is no hex", nlohmann::json{{"device_name", "Bar 4"}, {"commitment", std::string(64, 'z')}}.dump(),
       true, 400, "device_name and a valid sha256 commitment are required", false},
      {"a short commitment", nlohmann::json{{"device_name", "Bar 4"}, {"commitment", commitment.substr(1)}}.dump(), true,
       400, "device_name and a valid sha256 commitment are required", false},
      {"no name", nlohmann::json{{"device_name", "  "}, {"commitment", commitment}}.dump(), true, 400,
       "device_name and a valid sha256 commitment are required", false},
      {"a name with a line break", nlohmann::json{{"device_name", "Bar\n5"}, {"commitment", commitment}}.dump(), true,
       400, "line breaks", false},
      {"61 characters", nlohmann::json{{"device_name", std::string(61, 'b')}, {"commitment", commitment}}.dump(), true,
       400, "60 characters", false},
      {"a role in capitals", nlohmann::json{{"device_name", "Bar 6"}, {"commitment", commitment}, {"role", "Satellite"}}.dump(),
       true, 400, "role must be additional, satellite or card_reader", false},
      {"a phone card reader", nlohmann::json{{"device_name", "Phone"}, {"commitment", commitment}, {"role", "card_reader"}}.dump(),
       true, 403, R"("error":"reader_pairing_off")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // More than five of the cases get as far as the limiter, and refused requests count too.
    // Without a fresh minute each, the later ones would be answered 429.
    Later();
    std::string before = Count("SELECT count(*) FROM pending_pairings");
    Answer a = PostJSON("/api/sync/pair-request", c.body, c.tls);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.answer), std::string::npos) << a.body;
    // Compared with the count taken just before, since the accepted cases leave their rows in the
    // table for the ones that follow.
    EXPECT_EQ(Count("SELECT count(*) FROM pending_pairings"), std::to_string(std::stoi(before) + (c.stored ? 1 : 0)));
    // What comes after reads the id and nonce, which only an accepted request is given.
    if (!c.stored) continue;
    auto d = nlohmann::json::parse(a.body)["data"];
    EXPECT_TRUE(cv::fleet::isLowerHex64(d["nonce"].get<std::string>())) << "a fresh nonce of 32 bytes";
    auto row = cv::fleet::PairingRepo().GetByID(ctx_, fx_->db(), d["id"].get<std::string>()).value().row;
    EXPECT_EQ(row.Commitment, commitment) << "stored in lower case";
    EXPECT_EQ(row.ServedPin, cert_->Pin()) << "the key this request came over";
    // The nonce told to the device and the one in the row must be equal, or the two sides would
    // derive different codes.
    EXPECT_EQ(row.Nonce, d["nonce"]);
  }
}

// One device from its request to its enrolment, and what it is refused on the way.
TEST_F(PairingTest, FromRequestToEnrolment) {
  const std::string secret(64, '7');
  Answer asked = Request("Bar", SHA256Hex(secret), "");
  ASSERT_EQ(asked.status, 200) << asked.body;
  auto d = nlohmann::json::parse(asked.body)["data"];
  const std::string id = d["id"], nonce = d["nonce"];

  EXPECT_EQ(ListedCode(id), "") << "no code before the device reveals its secret";
  Answer early = AsManager("POST", "/api/sync/pair-requests/" + id + "/approve", Form({{"manager_pin", "2222"}}));
  // The PIN is right here, so the refusal comes from the missing reveal.
  EXPECT_EQ(early.status, 409) << "nothing to compare yet: " << early.body;

  struct Step {
    std::string label, secret, query;
    long status;
    std::string body;
  } polls[] = {
      {"no secret", "", "", 404, "404 page not found"},
      {"another device's secret", std::string(64, '8'), "", 404, "404 page not found"},
      {"the secret in the address", "", "?request_secret=" + secret, 400, "X-CV-Pair-Request-Secret"},
      {"the right secret while it waits", secret, "", 404, "404 page not found"},
  };
  for (const auto& p : polls) {
    SCOPED_TRACE(p.label);
    // The loop does not use Poll, as one step needs a query in the address, so it moves the clock
    // itself.
    now_ += 2s;
    Answer a = Call("GET", "/api/sync/pair-requests/" + id + p.query, "",
                    p.secret.empty() ? std::vector<std::string>{} : std::vector<std::string>{"X-CV-Pair-Request-Secret: " + p.secret});
    EXPECT_EQ(a.status, p.status) << a.body;
    EXPECT_NE(a.body.find(p.body), std::string::npos) << a.body;
  }
  // What the device can work out alone: its secret, the nonce it was given, the till's id and the
  // pin of the key it met.
  const std::string code =
      cv::fleet::derivedVerificationCode(cv::fleet::revealDigest(secret, nonce), TillID(), cert_->Pin());
  EXPECT_EQ(ListedCode(id), code) << "after the reveal the main till shows what the device computes";
  // Sent with Call, so the clock has not moved since the last poll of the loop. Both fall within
  // the same 1.5 s and the second is refused, even though its secret is right.
  Answer too_fast = Call("GET", "/api/sync/pair-requests/" + id, "", {"X-CV-Pair-Request-Secret: " + secret});
  EXPECT_EQ(too_fast.status, 429);
  EXPECT_EQ(too_fast.Header("Retry-After"), "2");

  struct Approval {
    std::string label, token, form;
    long status;
    size_t audits;
  } approvals[] = {
      {"a cashier", cashier_token_, Form({{"manager_pin", "1111"}}), 403, 0},
      {"a wrong manager PIN", "", Form({{"manager_pin", "9999"}}), 403, 0},
      {"an unknown role", "", Form({{"manager_pin", "2222"}, {"role", "owner"}}), 400, 0},
      {"a till made a card reader", "", Form({{"manager_pin", "2222"}, {"role", "card_reader"}}), 409, 0},
      {"the right PIN, as a self-order till", "", Form({{"manager_pin", "2222"}, {"role", "satellite"}}), 200, 1},
      {"once more", "", Form({{"manager_pin", "2222"}}), 409, 1},
  };
  // The order matters, as the attempts hit one request. The first four must leave it pending for
  // the fifth to succeed, and the sixth then finds it settled.
  for (const auto& a : approvals) {
    SCOPED_TRACE(a.label);
    Answer got = AsManager("POST", "/api/sync/pair-requests/" + id + "/approve", a.form, a.token);
    EXPECT_EQ(got.status, a.status) << got.body;
    // The number is cumulative: it stays at 1 after the sixth attempt, which shows that a refused
    // approval writes no entry.
    EXPECT_EQ(AuditRows("pairing_approved").size(), a.audits);
  }
  // The audit entry names the role the manager picked, although the device asked for none.
  EXPECT_EQ(nlohmann::json::parse(AuditRows("pairing_approved")[0].DataJSON), (nlohmann::json{{"role", "satellite"}}));

  Answer approved = Poll(id, secret);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.Header("Cache-Control"), "no-store");
  std::string token = nlohmann::json::parse(approved.body)["data"]["token"];
  // The role is left empty on purpose. The answer below can then only have taken it from the
  // approval.
  Answer enrolled = PostJSON("/api/sync/enroll", nlohmann::json{{"token", token}, {"name", "Bar"}, {"role", ""}}.dump());
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  EXPECT_EQ(nlohmann::json::parse(enrolled.body)["data"]["role"], "satellite") << "the role the manager chose";

  // Another request denied: its polls answer as if it never was.
  const std::string other(64, '5');
  // Starts a new minute for the second device, which comes from the same source as the first.
  Later();
  std::string other_id = nlohmann::json::parse(Request("Terrace", SHA256Hex(other)).body)["data"]["id"];
  // Denied before it ever polled, which shows that a denial does not wait for a reveal.
  EXPECT_EQ(AsManager("POST", "/api/sync/pair-requests/" + other_id + "/deny", Form({{"manager_pin", "2222"}})).status,
            200);
  EXPECT_EQ(AuditRows("pairing_denied").size(), 1u);
  EXPECT_EQ(Poll(other_id, other).status, 404);
  // A denied till request is removed, so its poll finds nothing. The one of a card reader is
  // treated differently, as a later test shows.
  EXPECT_EQ(Count("SELECT count(*) FROM pending_pairings WHERE id = '" + other_id + "'"), "0");
  // The list is refused to a cashier's session.
  EXPECT_EQ(AsManager("GET", "/api/sync/pair-requests", "", cashier_token_).status, 403);
}

TEST_F(PairingTest, RequestLimits) {
  const std::string commitment = SHA256Hex("s");
  // The clock stands still, so five requests fill the minute and the sixth is refused. The shared
  // commitment does not matter, as rows are not unique by it.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Request("Till " + std::to_string(i), commitment).status, 200) << i;
  Answer sixth = Request("Till 5", commitment);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(nlohmann::json::parse(sixth.body), (nlohmann::json{{"data", nullptr}, {"error", "too many pair requests"}}));
  // Enough waiting requests from many devices: the table stops growing.
  for (int i = 5; i < kMaxPendingPairRequests; ++i) {
    // Written straight to the repo, because the route lets through five a minute. With the five
    // from above, i running from 5 to 63 adds 59 rows and makes 64.
    ASSERT_TRUE(cv::fleet::PairingRepo().CreatePendingRequestWithRole(ctx_, fx_->db(), "Till " + std::to_string(i),
                                                                      commitment, "additional", "", 600s));
  }
  // With a fresh minute the limit per source cannot be the cause, so the 429 that follows comes
  // from the full table.
  Later();
  Answer full = Request("One more", commitment);
  EXPECT_EQ(full.status, 429) << full.body;
  // Still exactly the maximum: the refused request was not stored.
  EXPECT_EQ(Count("SELECT count(*) FROM pending_pairings"), std::to_string(kMaxPendingPairRequests));
}

// A TLS relay with a key of its own between the joining till and the main
// till: it passes every byte on, so both ends see a working pairing, but the
// joining till meets the relay's key.
class Relay {
 public:
  // Listens with a key of its own and dials the main till with the main till's real pin. Both
  // halves are therefore valid TLS, and what differs is the key the joining till sees.
  Relay(std::shared_ptr<const lantls::Cert> own, std::string target_port, std::string target_pin) {
    auto l = http::Listener::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    // Read before the listener is moved into the TLS one on the next line, after which it may no
    // longer be used.
    port_ = l->port();
    listener_ = lantls::Listen(std::move(*l), *own);
    accepting_ = std::thread([this, target_port, target_pin] {
      for (;;) {
        auto t = listener_->Accept();
        if (!t) {
          // A passing failure, such as a handshake that broke off, must not end the relay. Other
          // errors do, above all the one that Close causes in the destructor.
          if (lantls::IsTemporary(t.error())) continue;
          return;
        }
        auto in = std::shared_ptr<http::Conn>(http::NewStreamConn(std::move(*t), "", "relay"));
        // The hang limit bounds the dial, so a main till that does not answer cannot hold up the
        // accept loop for good.
        auto out = lantls::DialConn(Context(), "127.0.0.1", target_port, lantls::TLSMode::kPinned, {target_pin, ""},
                                    std::chrono::steady_clock::now() + testsupport::kHangLimit, nullptr);
        if (!out) {
          // Closing the caller's side lets it fail at once rather than wait for an answer that has
          // nowhere to come from.
          in->Close();
          continue;
        }
        auto to = std::shared_ptr<http::Conn>(std::move(out->conn));
        std::lock_guard lock(mu_);
        conns_.push_back(in);
        conns_.push_back(to);
        // One thread for each direction. Each holds both connections by shared pointer, so neither
        // goes away while the other thread still uses it.
        pumps_.emplace_back([in, to] { pump(*in, *to); });
        pumps_.emplace_back([in, to] { pump(*to, *in); });
      }
    });
  }
  ~Relay() {
    // The test's own server goes with it; how it stopped is not under test.
    (void)listener_->Close();
    // The order is what makes the shutdown end. Closing the listener stops Accept, and joining
    // this thread first means no connection or pump can be added while the rest is taken down.
    accepting_.join();
    {
      std::lock_guard lock(mu_);
      // Wakes pumps that are blocked in a read; without it the joins below could wait forever.
      for (auto& c : conns_) c->Close();
    }
    // Needs no lock, as the accepting thread, the only other user of the list, has already ended.
    for (auto& t : pumps_) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Copies one direction until a read fails or returns nothing, or a write fails.
  static void pump(http::Conn& from, http::Conn& to) {
    char buf[16384];
    for (;;) {
      auto n = from.Read(buf);
      if (!n || *n == 0 || !to.Write(std::string_view(buf, *n))) break;
    }
    // Both ends are closed, so the pump of the opposite direction stops as well instead of waiting
    // on half a connection.
    to.Close();
    from.Close();
  }
  int port_ = 0;
  std::unique_ptr<lantls::SniffListener> listener_;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::shared_ptr<http::Conn>> conns_;
  std::vector<std::thread> pumps_;
};

// The joining till's screen and the main till's list show one code when the
// joining till reached the main till itself, and two different ones when a
// relay with its own key sat between them.
TEST_F(PairingTest, BothScreensShowTheSameCodeUnlessARelaySitsBetween) {
  testsupport::TempDir relay_dir("fleet-relay");
  // A directory of its own gives the relay a certificate of its own, and with it a pin that
  // differs from the main till's.
  auto relay_cert = lantls::LoadOrCreate(relay_dir.path() + "/tls");
  ASSERT_TRUE(relay_cert);
  Relay relay(*relay_cert, std::to_string(port_), cert_->Pin());
  struct Case {
    std::string label, base;
    bool same;
  } cases[] = {
      {"straight to the main till", BaseURL(false), true},
      {"through the relay", relay.URL(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Later();
    // Sent to the joining till's route, which then calls the main till at base_url. Both are this
    // fixture, so the test can read both screens.
    Answer start = AsManager("POST", "/api/sync/pair-start",
                             Form({{"base_url", c.base}, {"till_id", TillID()}, {"name", "Bar " + c.label}}));
    ASSERT_EQ(start.status, 200) << start.body;
    const std::string mark = "data-testid=\"pairing-wait-code\">";
    // The text found begins with the mark itself, so its length is cut off to leave the code
    // alone.
    std::string shown = Between(start.body, mark, "<").substr(mark.size());
    ASSERT_EQ(shown.size(), 6u) << start.body;
    auto rows = cv::fleet::PairingRepo().ListPendingReadOnly(ctx_, fx_->db()).value();
    // Picked by name, since the row of the first case is still there in the second. The label
    // makes each name unique.
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.DeviceName == "Bar " + c.label; });
    ASSERT_NE(it, rows.end());
    const auto& row = *it;
    EXPECT_FALSE(row.Reveal.empty()) << "the pair start revealed its secret at once";
    std::string listed = ListedCode(row.ID);
    // One comparison serves both cases. Through the relay the row holds the main till's pin while
    // the joining till derived its code from the relay's, so the two texts must differ.
    EXPECT_EQ(listed == shown, c.same) << "listed " << listed << ", shown " << shown;
  }
}


// A phone pairs as a card reader: only over TLS and where reader pairing is
// on, approved like a till, and its poll then answers the reader's
// credential once; the till keeps only the bearer's hash.
TEST_F(PairingTest, APhoneBecomesACardReaderOnce) {
  // Spaces and a capital are part of the check: the setting still has to count as on. Later tests
  // use "1" and "true".
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "card_readers.phone_pairing", " On "));
  auto text = [&](const std::string& sql) {
    auto v = fx_->db().QueryRow(ctx_, sql).Get<std::string>();
    // A failed query becomes a text of its own, so the comparison fails and shows the reason.
    return v ? *v : "error: " + v.error().message();
  };
  const std::string secret(64, '3');
  const std::string commitment = SHA256Hex(secret);
  Answer plain = Request("Phone", commitment, "card_reader", false);
  // A phone gets 400 with a code its app can read, where a till on plain HTTP gets 403.
  EXPECT_EQ(plain.status, 400);
  EXPECT_NE(plain.body.find(R"("error":"tls_required")"), std::string::npos) << plain.body;

  Answer asked = Request("Phone", commitment, "card_reader");
  ASSERT_EQ(asked.status, 200) << asked.body;
  const std::string id = nlohmann::json::parse(asked.body)["data"]["id"];
  EXPECT_EQ(Poll(id, secret).status, 404) << "waiting, and revealed";
  const std::string approve = "/api/sync/pair-requests/" + id + "/approve";
  // The reveal is stored and the PIN is right, so what is missing is the payment method. The
  // request stays pending and is approved further down.
  Answer no_method = AsManager("POST", approve, Form({{"manager_pin", "2222"}}));
  EXPECT_EQ(no_method.status, 409);
  EXPECT_NE(no_method.body.find("no_reader_method"), std::string::npos) << no_method.body;

  SeedReaderMethod();
  // A reader already called PHONE, to force a clash of names. The phone ends up as "Phone (2)", so
  // the comparison ignores case.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO card_readers (id, name, method_key, plugin_id, reader_ref) VALUES "
                                   "('r0', 'PHONE', 'acme_card', 'pay.acme', 'tmr_0')"));
  Answer approved = AsManager("POST", approve, Form({{"manager_pin", "2222"}, {"role", "card_reader"}}));
  ASSERT_EQ(approved.status, 200) << approved.body;
  // A reader does not enrol as a till, so its approved row carries an empty token where a till's
  // has one.
  EXPECT_EQ(text("SELECT token FROM pending_pairings WHERE id = '" + id + "'"), "") << "no enrolment token";

  // This poll is what creates the reader and its credential; the approval alone did not.
  Answer paired = Poll(id, secret);
  ASSERT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(paired.Header("Cache-Control"), "no-store");
  auto d = nlohmann::json::parse(paired.body)["data"];
  const std::string reader = d["reader_id"], bearer = d["bearer"];
  EXPECT_EQ(d["pin"], cert_->Pin());
  EXPECT_TRUE(cv::fleet::isLowerHex64(bearer));
  EXPECT_EQ(text("SELECT name || '|' || kind || '|' || source || '|' || method_key || '|' || substr(reader_ref, 1, 3) "
                  "FROM card_readers WHERE id = '" + reader + "'"),
            "Phone (2)|phone|paired|acme_card|rd_");
  EXPECT_EQ(text("SELECT bearer_hash || '|' || pin_spki FROM card_reader_credentials WHERE reader_id = '" + reader + "'"),
            SHA256Hex(bearer) + "|" + cert_->Pin());
  // Looks for the bearer itself anywhere within the stored hash column, beside the check above
  // that the hash is the right one.
  EXPECT_EQ(Count("SELECT count(*) FROM card_reader_credentials WHERE bearer_hash LIKE '%" + bearer + "%'"), "0");
  ASSERT_EQ(AuditRows("card_reader_paired").size(), 1u);
  // Moves the clock on, so the answer below is about the used-up credential and not about the
  // limits.
  Later();
  EXPECT_EQ(Poll(id, secret).status, 404) << "the credential is handed out once";

  // A denied reader request learns of the denial.
  const std::string other(64, '4');
  Later();
  std::string denied = nlohmann::json::parse(Request("Tablet", SHA256Hex(other), "card_reader").body)["data"]["id"];
  ASSERT_EQ(AsManager("POST", "/api/sync/pair-requests/" + denied + "/deny", Form({{"manager_pin", "2222"}})).status, 200);
  Answer told = Poll(denied, other);
  // Told with 410, where a denied till gets a 404 as if it had never asked.
  EXPECT_EQ(told.status, 410);
  EXPECT_NE(told.body.find("pairing_denied"), std::string::npos) << told.body;
}

// A reader's credential opens its bearer rotation and its withdrawal, over
// TLS only, and nothing of a till's: the snapshot refuses it as a stranger.
TEST_F(PairingTest, AReaderCredentialOpensOnlyWhatAReaderNeeds) {
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "card_readers.phone_pairing", "1"));
  SeedReaderMethod();
  auto [reader, bearer] = PairPhone(std::string(64, '6'));
  ASSERT_FALSE(bearer.empty());
  auto as = [](const std::string& b) {
    return std::vector<std::string>{"Authorization: Bearer " + b, "Content-Type: application/json"};
  };
  // The bearer is valid, but for a reader; the snapshot answers it like one it does not know.
  EXPECT_EQ(Call("GET", "/api/sync/snapshot", "", as(bearer)).status, 401) << "no shop data for a reader";
  // Accepts any 4xx: dividing the status by 100 turns 400 and 403 alike into 4. What counts is the
  // refusal, not its exact number.
  EXPECT_EQ(Call("POST", "/api/sync/bearer/rotate", "", as(bearer), false).status / 100, 4) << "never over plain HTTP";

  Answer rotated = Call("POST", "/api/sync/bearer/rotate", "", as(bearer));
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  std::string fresh = nlohmann::json::parse(rotated.body)["data"]["bearer"];
  EXPECT_NE(fresh, bearer);
  // The old bearer again, after its replacement was handed out. A 409 rather than a 401 tells the
  // phone that it is known but late.
  Answer again = Call("POST", "/api/sync/bearer/rotate", "", as(bearer));
  EXPECT_EQ(again.status, 409) << "the old bearer is honoured but already replaced: " << again.body;
  // Repeated with the new bearer, as a rotation must not widen what a reader may do.
  EXPECT_EQ(Call("GET", "/api/sync/snapshot", "", as(fresh)).status, 401);

  EXPECT_EQ(Call("POST", "/api/sync/enroll/withdraw", "", as(fresh)).status, 204);
  // The reader's row stays and is marked as removed, and its credential is marked as revoked in
  // the next check.
  EXPECT_EQ(Count("SELECT count(*) FROM card_readers WHERE id = '" + reader + "' AND removed_at IS NOT NULL"), "1");
  EXPECT_EQ(Count("SELECT count(*) FROM card_reader_credentials WHERE reader_id = '" + reader +
                  "' AND revoked_at IS NOT NULL"),
            "1");
  EXPECT_EQ(AuditRows("card_reader_withdrawn").size(), 1u);
  // The same bearer worked for the withdrawal a moment ago, so the 401 is the effect of
  // withdrawing.
  EXPECT_EQ(Call("POST", "/api/sync/bearer/rotate", "", as(fresh)).status, 401) << "a withdrawn reader is a stranger";
}

// The Tills page's reader cards: the phones waiting and the paired ones, a
// rename and a removal with the manager's PIN.
TEST_F(PairingTest, TheTillsPageManagesPairedPhones) {
  auto shown = [&](const std::string& path, const std::string& token = "") {
    return AsManager("GET", path, "", token);
  };
  // 204 leaves the page without content for these cards while the feature is off.
  EXPECT_EQ(shown("/ui/tills/reader-requests").status, 204) << "reader pairing is off";
  EXPECT_EQ(shown("/ui/tills/readers").status, 204);
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "card_readers.phone_pairing", "true"));
  SeedReaderMethod();
  EXPECT_EQ(shown("/ui/tills/readers", cashier_token_).status, 403);

  const std::string waiting(64, '2');
  std::string id = nlohmann::json::parse(Request("Tablet", SHA256Hex(waiting), "card_reader").body)["data"]["id"];
  // The poll stores the reveal. Without it the listed code would be "", and the search for it
  // further down would find a match in any page.
  ASSERT_EQ(Poll(id, waiting).status, 404);
  Answer requests = shown("/ui/tills/reader-requests");
  ASSERT_EQ(requests.status, 200);
  EXPECT_NE(requests.body.find("Tablet"), std::string::npos) << requests.body;
  EXPECT_NE(requests.body.find(ListedCode(id)), std::string::npos) << "the code to compare";

  // A second phone, taken through to the end. The tablet above stays waiting, so both cards have
  // something to show.
  auto [reader, bearer] = PairPhone(std::string(64, '9'));
  ASSERT_FALSE(reader.empty());
  // A reader entered by hand rather than paired. It must be left out of the phone list and yet
  // take part in the check for names already in use.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO card_readers (id, name, method_key, plugin_id, reader_ref) VALUES "
                                   "('r0', 'Counter', 'acme_card', 'pay.acme', 'tmr_0')"));
  Answer list = shown("/ui/tills/readers");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("data-reader=\"" + reader + "\""), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("Counter"), std::string::npos) << "only paired phones are listed";
  // The phone was paired but has not connected since, so it is shown as offline.
  EXPECT_NE(list.body.find(l10n::T("en", "tap.reader.status.offline").str()), std::string::npos);

  const std::string base = "/ui/tills/readers/" + reader;
  // Differs from the reader Counter by case alone and is refused, even though that one does not
  // appear in this list.
  Answer taken = AsManager("POST", base + "/rename", Form({{"name", "counter"}}));
  EXPECT_EQ(taken.status, 409);
  EXPECT_NE(taken.body.find(l10n::T("en", "tap.reader.rename_taken").str()), std::string::npos) << taken.body;
  // A rename goes through without a PIN; the removal below asks for one.
  EXPECT_EQ(AsManager("POST", base + "/rename", Form({{"name", "Till phone"}})).status, 200);
  EXPECT_EQ(AuditRows("card_reader_renamed").size(), 1u);
  EXPECT_EQ(AsManager("POST", "/ui/tills/readers/r0/rename", Form({{"name", "X"}})).status, 404) << "not a phone";

  // Not a manager's PIN. The reader must survive this attempt, or the revocation after it would
  // have nothing to remove.
  EXPECT_EQ(AsManager("POST", base + "/revoke", Form({{"manager_pin", "1111"}})).status, 403);
  Answer revoked = AsManager("POST", base + "/revoke", Form({{"manager_pin", "2222"}}));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.Header("HX-Trigger"), "tills-changed");
  EXPECT_EQ(AuditRows("card_reader_revoked").size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM card_reader_credentials WHERE reader_id = '" + reader +
                  "' AND revoked_at IS NOT NULL"),
            "1");
  // The phone's own bearer stops working as soon as it is revoked, with no further step on the
  // phone.
  EXPECT_EQ(Call("POST", "/api/sync/bearer/rotate", "", {"Authorization: Bearer " + bearer}).status, 401);
  // A removed phone can no longer be renamed; it is answered like one that does not exist.
  EXPECT_EQ(AsManager("POST", base + "/rename", Form({{"name", "Again"}})).status, 404);
}

}  // namespace
}  // namespace cv::pages::fleet
