/*
 * Drives the join routes over HTTP and then looks at what they left on disk and in the database.
 * In the first test the till joins itself, so both ends share one database, token store and
 * certificate. The second joins a scripted main till that records the posts it gets, and the third
 * stages a held join by hand and discards it. Post sends a manager's requests, and Staged tells
 * whether a step left files behind.
 */
#include "internal/pages/fleet/pairing_join.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/read_file.h"
#include "internal/fleet/replica_identity.h"
#include "internal/fleet/tills_repo.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pages/fleet/sync_api.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/pages/page_response.h"

namespace cv::pages::fleet {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
namespace fs = std::filesystem;

// A field that is not listed is absent from the body, which is not the same as one listed with an
// empty value. The case table sends empty fields, later forms leave them out.
std::string FormOf(std::initializer_list<std::pair<std::string, std::string>> fields) {
  http::Values v;
  for (const auto& [k, val] : fields) v.Add(k, val);
  return v.Encode();
}

// Puts the main till's routes (registerSyncAPI) and the joining till's on one router, which is
// what lets a till join itself. The limiter is given 1000, far more than the requests one test
// makes, so that it does not decide a result.
class JoinTest : public testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // The case "front COUNTER" collides with this name in another letter case, and the store name
    // returns in "Joined: Corner Café".
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "till.name", "Front Counter"));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.name", "Corner Café"));
    registerSyncAPI(router_, deps_, links_, tokens_, std::make_shared<pairRateLimiter>(60s, 1000));
    registerCodeJoin(router_, deps_);
    registerPairingJoinAPI(router_, deps_);
    registerStagedJoinNotice(router_, deps_);
    ServeBoth();
  }
  Answer Post(const std::string& path, const std::string& form) {
    return Call("POST", path, form,
                {Cookie(manager_token_), "Origin: " + BaseURL(true), "Content-Type: application/x-www-form-urlencoded"});
  }
  // True when either file exists. A false answer therefore proves that both the staged database
  // and the identity are gone, while a true one does not prove that both are there.
  bool Staged() {
    return fs::exists(cv::fleet::RestorePendingPath(cfg_.DBPath)) || fs::exists(cv::fleet::ReplicaIdentityPath(cfg_.DBPath));
  }
  // Shared with registerSyncAPI, so a code issued in a test is one the enrolment route knows. The
  // initialiser runs before SetUp hands it over.
  std::shared_ptr<enrolTokens> tokens_ = std::make_shared<enrolTokens>();
};

// This till joins itself as its own main till: the code panel's full code,
// then the short code with the address, and every refusal on the way.
TEST_F(JoinTest, CodeJoinsAsOneTable) {
  // The full code is used by several refused cases and then by the one that succeeds, so the table
  // also shows that those refusals leave the token usable.
  auto [token, short_code] = tokens_->issueWithShort();
  const std::string enrol_code = cv::fleet::encodeEnrollCode(BaseURL(true), token, cert_->Pin());
  // A port that answers only plain HTTP, and one where nothing listens.
  auto plain = std::make_unique<http::Server>([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); });
  // Port 0 lets the system choose a free port. It is read back here because the listener is moved
  // into the serving thread just below.
  auto plain_l = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(plain_l);
  const std::string plain_addr = "127.0.0.1:" + std::to_string(plain_l->port());
  // Serving ends at the test's shutdown; how it ended is not under test.
  std::thread plain_serving([&, l = std::move(*plain_l)]() mutable { (void)plain->Serve(std::move(l)); });
  // The inner block ends the listener's life and keeps only its port number.
  std::string nobody;
  {
    auto gone = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(gone);
    nobody = "127.0.0.1:" + std::to_string(gone->port());
  }

  // The successful case has to stay last: it stages a join and takes the name "Bar", and either
  // would upset a case after it.
  struct Case {
    std::string label;
    std::string code, address, name, role;
    std::string replaced;
    long status;
    std::string shown;  // a part of what the operator sees
  } cases[] = {
      {"no such code", "hello", "", "Bar", "", "", 502, "Type the code shown on the main till"},
      {"a short code without the address", short_code, "", "Bar", "", "", 502, "Also type the main till"},
      {"an address with a path", short_code, Host() + "/setup", "Bar", "", "", 502,
       "The address does not look right"},
      {"nothing listens there", "ABCDEF", nobody, "Bar", "", "", 502,
       "Cannot reach the main till at " + nobody + ". Check that it is switched on"},
      {"a port that answers no TLS", "ABCDEF", plain_addr, "Bar", "", "", 502, "offers no secure connection"},
      {"the main till's own name", enrol_code, "", "front COUNTER", "", "", 502, "already used on the shop"},
      {"a name with a tab", enrol_code, "", "Bar\t2", "", "", 502, "line breaks"},
      {"a role that is none", enrol_code, "", "Bar", "owner", "", 400, "role must be additional or satellite"},
      {"a replaced main till", enrol_code, "", "Bar", "", "1", 502, "That main till was replaced"},
      {"the full code", enrol_code, "", "Bar", "", "", 200, "Joined: Corner Café"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Written in every round, also when empty, so that the "1" of the replaced main till does not
    // carry over into the full code's case.
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "till_identity.replaced", c.replaced));
    Answer a = Post("/api/sync/join", FormOf({{"code", c.code}, {"address", c.address}, {"name", c.name}, {"role", c.role}}));
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(pages::testing::ShownText(a.body).find(c.shown), std::string::npos) << a.body;
    // The shop's words only: the transport's go to the log.
    for (const char* transport : {"/api/sync/", "Failed to connect", "Couldn't connect", "curl"}) {
      EXPECT_EQ(pages::testing::ShownText(a.body).find(transport), std::string::npos) << a.body;
    }
    // A refusal may leave neither file behind, whatever point the join had reached.
    EXPECT_EQ(Staged(), c.status == 200);
  }
  auto id = cv::fleet::decodeReplicaIdentity(ReadFile(cv::fleet::ReplicaIdentityPath(cfg_.DBPath)).value_or(""));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->PrimaryURL, BaseURL(true));
  EXPECT_EQ(id->PrimaryCertPin, cert_->Pin()) << "pinned from the first byte by the code";
  EXPECT_EQ(id->TillName, "Bar");
  EXPECT_TRUE(id->DeviceID.starts_with("till-"));
  // The roster row keeps a hash while the identity file holds the bearer itself, so the staged
  // bearer is hashed to find the row. Count gives its answer as text.
  EXPECT_EQ(Count("SELECT count(*) FROM tills WHERE id = '" + id->TillID + "' AND bearer_hash = '" +
                  cv::fleet::BearerHash(id->Bearer) + "'"),
            "1")
      << "the staged bearer is the one the roster row holds";
  EXPECT_EQ(AuditRows("joined_primary").size(), 1u);
  EXPECT_NE(ReadFile(cv::fleet::RestorePendingPath(cfg_.DBPath)).value_or("").find("SQLite format 3"), std::string::npos);

  // This program cannot restart itself: the operator closes and reopens it.
  Answer restart = Post("/api/sync/pairing-restart", "");
  // Both restart answers in this test are 409, with and without a staged join, so the body is what
  // tells the two apart.
  EXPECT_EQ(restart.status, 409);
  EXPECT_NE(restart.body.find("Close Corvane and open it again"), std::string::npos) << restart.body;
  ASSERT_TRUE(cv::fleet::UnstageJoin(cfg_.DBPath));
  Answer nothing = Post("/api/sync/pairing-restart", "");
  EXPECT_EQ(nothing.status, 409);
  EXPECT_NE(nothing.body.find("Nothing to apply"), std::string::npos) << nothing.body;

  // A typed short code trusts the first key it meets, and shows its start to compare.
  auto [token2, short2] = tokens_->issueWithShort();
  // Typed the way a person might: a code such as ABCDEF goes in as abc-def, and the join has to
  // accept the lower case and the hyphen.
  Answer typed = Post("/api/sync/join", FormOf({{"code", ToLowerASCII(short2.substr(0, 3)) + "-" + short2.substr(3)},
                                                {"address", Host()},
                                                {"name", "Terrace"}}));
  EXPECT_EQ(typed.status, 200) << typed.body;
  EXPECT_NE(typed.body.find(cert_->Pin().substr(0, 8)), std::string::npos) << typed.body;

  // A till that holds sales joins only with the consent to replace them.
  ASSERT_TRUE(cv::fleet::UnstageJoin(cfg_.DBPath));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('s1', 'A-1', 100, 100)"));
  // Leaves out "replace_local_data". The joins above left it out too and went through, because the
  // till held no sales then.
  Answer refused = Post("/api/sync/join", FormOf({{"code", enrol_code}, {"name", "Bar 2"}}));
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("name=\"replace_local_data\" value=\"1\""), std::string::npos) << refused.body;
  EXPECT_FALSE(Staged());

  // The first-run join is over once the till is set up.
  Answer setup = Call("POST", "/api/setup/join", FormOf({{"code", enrol_code}}),
                      {"Origin: " + BaseURL(true), "Content-Type: application/x-www-form-urlencoded"});
  // This request carries no manager's cookie, and a till that is set up sends it to the login page
  // instead of joining.
  EXPECT_EQ(setup.status, 303);
  EXPECT_EQ(setup.Header("Location"), "/login");
  // The test's own server goes with it; how it stopped is not under test.
  (void)plain->Shutdown(std::chrono::steady_clock::now() + 5s);
  // Comes after Shutdown, which ends Serve and with it the thread. The thread uses the server by
  // reference, and a std::thread destroyed while still joinable terminates the program.
  plain_serving.join();
}

// A till that already followed a main till sends its journal to the new one
// before anything is staged. A sale the new main till cannot take stops the
// join, which names it, withdraws its enrolment and leaves nothing staged;
// sales it holds for review are in its quarantine for a manager, delivered,
// and the join goes on.
TEST_F(JoinTest, ARejoinSendsTheJournalFirst) {
  // The scripted main till's memory and its switches. The handler holds the mutex for the rest of
  // a request once the body is read, so posts are recorded one after another.
  struct fake {
    std::mutex mu;
    std::vector<size_t> sales_posts;
    int withdrawals = 0;
    bool quarantine = false;
    std::string cannot_take;  // a receipt the main till answers 422 for
  } main;
  testsupport::TempDir dir("fake-main");
  testing::LoopbackTill other(dir.path(), [&](http::ResponseWriter& w, http::Request& r) {
    std::string body = http::ReadAll(r.body(), 1 << 20).value_or("");
    std::lock_guard lock(main.mu);
    if (r.path() == "/api/sync/enroll") {
      return writeJSON(w, 200, {{"data",
                                 {{"till_id", "t9"},
                                  {"bearer", "b9"},
                                  {"shop_name", "Other Shop"},
                                  {"till_no", 3},
                                  {"receipt_prefix", "3-"},
                                  {"register_id", "r9"},
                                  {"role", "additional"}}},
                                {"error", nullptr}});
    }
    if (r.path() == "/api/sync/sales") {
      auto records = nlohmann::json::parse(body);
      size_t n = records.size();
      // Noted before any refusal, so batches answered with 413 or 422 appear in the list as well.
      main.sales_posts.push_back(n);
      if (n > 25) return w.WriteHeader(413);
      // One sale it cannot take refuses the whole batch, and the answer does not say which one.
      // The joining till has to find it by sending smaller batches.
      for (const auto& rec : records) {
        if (rec["sale"]["receipt_no"] == main.cannot_take) return http::PlainError(w, "Sync apply failed", 422);
      }
      return writeJSON(w, 200, {{"data", {{"quarantined", main.quarantine ? 1 : 0}, {"rejected", 0}}}, {"error", nullptr}});
    }
    if (r.path() == "/api/sync/no-sales" || r.path() == "/api/sync/cleared-baskets") {
      return writeJSON(w, 200, {{"data", {{"quarantined", 0}, {"rejected", 0}}}, {"error", nullptr}});
    }
    // The reply opens with the 16-byte header of a SQLite file, whose last byte is zero. That byte
    // is added on its own because a string built from a plain literal would end at it.
    if (r.path() == "/api/sync/snapshot") {
      w.WriteHeader(200);
      // A failed write shows in what the test's client reads.
      (void)w.Write(std::string("SQLite format 3") + std::string(1, '\0') + "pretend");
      return;
    }
    if (r.path() == "/api/sync/enroll/withdraw") {
      ++main.withdrawals;
      return w.WriteHeader(204);
    }
    w.WriteHeader(404);
  });
  // Makes this till one that already follows a main till, at an address other than the scripted
  // one, so the join is a change of main till.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://192.168.1.50:8080"));
  // Thirty sales, A-01 to A-30, one second apart. Thirty is over the scripted limit of 25 and half
  // of it is under, so one halving is enough.
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 30) "
                             "INSERT INTO sales (id, receipt_no, subtotal, total, created_at) "
                             "SELECT printf('s%02d', i), printf('A-%02d', i), 100, 100, "
                             "printf('2026-03-14T10:00:%02dZ', i) FROM k"));
  auto code = cv::fleet::encodeEnrollCode(other.Base(), "token", other.Pin());
  auto join = [&] {
    return Post("/api/sync/join", FormOf({{"code", code}, {"name", "Bar"}, {"replace_local_data", "1"}}));
  };

  main.cannot_take = "A-07";
  Answer refused = join();
  EXPECT_EQ(refused.status, 502);
  EXPECT_NE(pages::testing::ShownText(refused.body)
                .find("sale with receipt A-07, so nothing was changed. The main till"),
            std::string::npos)
      << refused.body;
  // 30 gets 413, and the first 15 get 422 because A-07 is among them. Then A-01 to A-06 pass
  // singly and the seventh single post is refused: seven ones.
  EXPECT_EQ(main.sales_posts, (std::vector<size_t>{30, 15, 1, 1, 1, 1, 1, 1, 1}))
      << "halved after the 413, then one at a time to the sale it cannot take";
  EXPECT_EQ(main.withdrawals, 1);
  EXPECT_FALSE(Staged());

  main.cannot_take.clear();
  main.quarantine = true;
  main.sales_posts.clear();
  Answer joined = join();
  EXPECT_EQ(joined.status, 200) << joined.body;
  // Starts at 30 again although six single sales were taken during the refused join. The second
  // pass does too, so neither progress nor the smaller batch size is carried over.
  EXPECT_EQ(main.sales_posts, (std::vector<size_t>{30, 15, 15, 0, 30, 15, 15, 0}))
      << "before staging, and a last pass, each ending with the word that all this till has went";
  // Still the one from the refused join, as the counter was not reset: a join that succeeds
  // withdraws nothing.
  EXPECT_EQ(main.withdrawals, 1);
  EXPECT_TRUE(Staged());
  auto sent = AuditRows("rejoin_journal_sent");
  ASSERT_EQ(sent.size(), 1u);
  auto details = nlohmann::json::parse(sent[0].DataJSON);
  // Thirty sales in each of the two passes. The held count is not summed that way: it is 2, from
  // the last pass's two posts of 15, although the scripted till also reports 1 for the empty
  // closing post.
  EXPECT_EQ(details["sales"], 60);
  EXPECT_EQ(details["held_for_review"], 2) << "one held in each post the last pass sent";
  EXPECT_EQ(details["primary"], other.Base());
  auto id = cv::fleet::decodeReplicaIdentity(ReadFile(cv::fleet::ReplicaIdentityPath(cfg_.DBPath)).value_or(""));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ReceiptPrefix, "3-");
  EXPECT_EQ(id->PrimaryCertPin, other.Pin());
}

// A join the start held back shows on every page of a manager, who may
// discard it; the till then stays as it is.
TEST_F(JoinTest, AHeldJoinAndItsDiscard) {
  EXPECT_EQ(Call("GET", "/ui/staged-join-notice", "", {Cookie(manager_token_)}).body, "") << "nothing held";
  // The reader reports the end at its first call, so the staged database is an empty file. The
  // notice and the discard work without its content.
  ASSERT_TRUE(cv::fleet::StageRestoreFromReader(cfg_.DBPath, [](std::span<char>) -> Result<size_t> { return size_t{0}; }));
  ASSERT_TRUE(cv::fleet::StageReplicaIdentity(cfg_.DBPath, {.PrimaryURL = "http://10.0.0.9:8080", .Bearer = "b"}));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "join.staged_held", "3"));
  Answer notice = Call("GET", "/ui/staged-join-notice", "", {Cookie(manager_token_)});
  EXPECT_NE(pages::testing::ShownText(notice.body).find("3 sales of this till could not be sent"), std::string::npos)
      << notice.body;
  // A cashier's page gets an empty notice, while the discard is refused outright with 403 and must
  // leave the staged files in place.
  EXPECT_EQ(Call("GET", "/ui/staged-join-notice", "", {Cookie(cashier_token_)}).body, "");
  EXPECT_EQ(Call("POST", "/api/sync/staged-join/discard", "", {Cookie(cashier_token_), "Origin: " + BaseURL(true)}).status,
            403);
  EXPECT_TRUE(Staged());
  Answer gone = Post("/api/sync/staged-join/discard", "");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(Staged());
  // The discard deletes the setting's row along with the files, so no held count stays behind.
  EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE key = 'join.staged_held'"), "0");
  EXPECT_EQ(AuditRows("staged_join_discarded").size(), 1u);
}

}  // namespace
}  // namespace cv::pages::fleet
