/*
 * Drives the write-through forwarders end to end: a test posts as an operator to the fixture's
 * server, whose handlers call Forward or ForwardElevated, and a fake main till on its own HTTP
 * server records the JSON it gets and answers from a script. Tests then compare both ends, what
 * the browser was told and what the main till was sent. The scripted answer stays in force until
 * replaced, so it is set before the post it serves. Route matching and the stamp store are also
 * tested directly, without a server. Time limits on stamps are crossed by moving a pinned clock,
 * not by waiting.
 */
#include "internal/pages/catalogsync/catalog_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <condition_variable>
#include <thread>

#include "internal/catalog/catalog_repo.h"
#include "internal/clock/clock.h"
#include "internal/fleet/primary_watch.h"
#include "internal/settings/store.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/main_till_contact.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace cv::pages::catalogsync {
namespace {

using catalogsync::Resolve;

// Each row pins one matching rule. "/api/categories/reorder" also fits "/api/categories/{id}", yet
// the literal row must win and leave the key empty. A trailing slash, another letter case or
// another method is no match. Keys are trimmed, and a source with several fields takes the first
// that is not blank: itemId " " with item_id "X" gives "X", while itemId "Y" wins over "X".
TEST(CatalogSyncResolve, MatchesRowsAndTakesTheirKeys) {
  struct Case {
    std::string method, path;
    // Pairs rather than a map, so a row can fix the order of its fields.
    std::vector<std::pair<std::string, std::string>> form;
    std::string pattern;  // "" for no match
    std::string key;
  } cases[] = {
      {"POST", "/api/categories/reorder", {}, "POST /api/categories/reorder", ""},
      {"POST", "/api/categories/abc", {}, "POST /api/categories/{id}", "abc"},
      {"POST", "/api/categories/abc/active", {}, "POST /api/categories/{id}/active", "abc"},
      {"POST", "/api/designer/categories/reorder", {}, "POST /api/designer/categories/reorder", ""},
      {"POST", "/api/categories/abc/", {}, "", ""},
      {"GET", "/api/categories/abc", {}, "", ""},
      {"POST", "/api/Categories/abc", {}, "", ""},
      {"POST", "/api/buttons/add", {{"itemId", " "}, {"item_id", "X"}}, "POST /api/buttons/add", "X"},
      {"POST", "/api/buttons/add", {{"itemId", "Y"}, {"item_id", "X"}}, "POST /api/buttons/add", "Y"},
      {"POST", "/api/buttons/add", {{"itemId", ""}, {"item_id", ""}}, "POST /api/buttons/add", ""},
      {"POST", "/api/catalog/item/update", {{"id", "  i-7 "}}, "POST /api/catalog/item/update", "i-7"},
      {"POST", "/api/catalog/barcode", {{"panelItem", "p"}}, "POST /api/catalog/barcode", "p"},
      {"POST", "/api/catalog/option-set", {}, "", ""},
      {"POST", "/api/data/customers/erase", {{"id", " c-1 "}}, "POST /api/data/customers/erase", "c-1"},
      {"POST", "/api/settings/demo-promo/SPRING/keep", {}, "POST /api/settings/demo-promo/{code}/keep", "SPRING"},
      {"POST", "/api/settings/demo-item/itm001", {}, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    http::Values form;
    for (const auto& [k, v] : tc.form) form.Add(k, v);
    auto got = Resolve(tc.method, tc.path, &form);
    // Pattern is read after found() is checked, because route is null when nothing matched.
    EXPECT_EQ(got.found() ? std::string(got.route->Pattern) : "", tc.pattern);
    EXPECT_EQ(got.key, tc.key);
  }
  // A null form is a different input from an empty one: the row must still match on method and
  // path, with the key left empty instead of the pointer being followed.
  auto no_form = Resolve("POST", "/api/catalog/item/update", nullptr);
  ASSERT_TRUE(no_form.found());
  EXPECT_EQ(no_form.key, "");
}

// A main till that answers what the test scripts and keeps what it was sent.
class FakeMainTill {
 public:
  // The handler runs on the server's thread while the test reads the records from its own, so both
  // go through mu_. The request is recorded before any waiting, which lets a test see a request
  // whose answer is still held.
  FakeMainTill()
      : srv_([this](http::ResponseWriter& w, http::Request& r) {
          auto body = http::ReadAll(r.body());
          std::unique_lock lock(mu_);
          // With exceptions turned off, a body that is not JSON is stored as a discarded value
          // rather than throwing inside the handler.
          requests_.push_back(nlohmann::json::parse(body ? *body : "", nullptr, false));
          auths_.emplace_back(r.header().Get("Authorization"));
          paths_.push_back(r.path());
          // Status and body are copied before the wait, which gives up the lock: an Answer call
          // made during a hold changes later answers, not the one already under way.
          int status = status_;
          std::string answer = body_;
          // A held answer waits until the test lets it go (or the fake ends).
          released_.wait(lock, [this] { return !hold_; });
          // The network write happens without the lock, so a slow or departed client cannot block
          // the test's calls to count or last.
          lock.unlock();
          w.header().Set("Content-Type", "application/json");
          w.WriteHeader(status);
          // A failed write shows in what the test's client reads.
          (void)w.Write(answer);
        }) {}
  // A handler still waiting on released_ would keep its server thread from finishing, so the hold
  // is lifted before the members, the server first, are destroyed.
  ~FakeMainTill() { Release(); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Answers wait until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      // The flag changes under the lock that the waiting handler checks it with; otherwise the
      // wake-up could fall between its check and its sleep and be lost.
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    released_.notify_all();
  }
  std::string url() const { return srv_.url(""); }
  size_t count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Hands out a copy, since a reference into requests_ could dangle once another request makes the
  // vector grow. Before the first request it is a JSON null.
  nlohmann::json last() {
    std::lock_guard lock(mu_);
    return requests_.empty() ? nlohmann::json() : requests_.back();
  }
  std::string lastAuth() {
    std::lock_guard lock(mu_);
    return auths_.empty() ? "" : auths_.back();
  }
  std::string lastPath() {
    std::lock_guard lock(mu_);
    return paths_.empty() ? "" : paths_.back();
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"data":{"status":200,"body":"ok"}})";
  std::condition_variable released_;
  bool hold_ = false;
  std::vector<nlohmann::json> requests_;
  std::vector<std::string> auths_, paths_;
  // Declared last on purpose: the server is built after the mutex, script and records its handler
  // uses, and is destroyed before them.
  http::testing::TestServer srv_;
};

// Wraps a replay result in the envelope the forwarder unpacks. The status inside "data" is the
// replayed handler's, separate from the HTTP status of the exchange itself.
std::string dataAnswer(const nlohmann::json& data) { return nlohmann::json{{"data", data}}.dump(); }

// A till set up as a follower of main_, with routes that forward first and fall back to a visible
// local answer.
class CatalogSyncTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The fake answers at once; a busy machine must not turn that into a refusal.
    SetApplyTimeoutForTest(testsupport::kHangLimit);
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    // The program's watch counts the exchanges that got no answer.
    deps_.PrimaryWatch = std::make_shared<cv::fleet::PrimaryWatch>(deps_.Settings);
    // The address ends in a slash here; together with the check on lastPath this shows that
    // joining it to the apply path does not give a double slash. Tests change these settings while
    // the server runs, so a forwarder has to read them for each request.
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", main_.url() + "/"));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", "bearer-1"));
    // Forward returning true means the response is already written, so the handler must stop
    // there. "local" and the counter then reveal a write that ran on this till.
    auto local = [this](http::ResponseWriter& w, http::Request& r) {
      if (catalogsync::Forward(w, r, deps_)) return;
      ++local_runs_;
      // A failed write shows in what the test's client reads.
      (void)w.Write("local");
    };
    // The last pattern is served by the router but is not a write-through route, which gives the
    // refusal for unlisted routes something to act on.
    for (auto p : {"POST /api/catalog/item", "POST /api/catalog/item/update", "POST /api/catalog/not-listed"}) {
      router_.Handle(p, local, auth::kSignedInRoute);
    }
    // A screen whose elevation check approved the change for the admin.
    router_.Handle(
        "POST /api/categories/{id}",
        [this](http::ResponseWriter& w, http::Request& r) {
          // A failed write shows in what the test's client reads.
          if (!catalogsync::ForwardElevated(w, r, deps_, admin_, nullptr)) (void)w.Write("local");
        },
        auth::kSignedInRoute);
    Serve();
  }
  void TearDown() override {
    // Lifts a hold left by a test that ended early, before the base class takes its server down.
    main_.Release();
    // The timeout is process-wide, so it is put back for the tests that follow.
    SetApplyTimeoutForTest(std::chrono::milliseconds(0));
    PagesTest::TearDown();
  }
  // The plain refusal ends in a newline, so the expected text needs one too.
  std::string Text(std::string_view key) { return l10n::T("en", key).str() + "\n"; }
  http::testing::CurlResult Create(std::vector<std::pair<std::string, std::string>> fields = {{"name", "Tea"}}) {
    return PostForm("/api/catalog/item", manager_token_, fields);
  }

  FakeMainTill main_;
  int local_runs_ = 0;
};

TEST_F(CatalogSyncTest, BlankMainTillRunsLocally) {
  // An address of spaces counts as not set, just like an empty one: the till is then its own main
  // till.
  for (std::string blank : {"", "   "}) {
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", blank));
    auto res = Create();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "local");
  }
  EXPECT_EQ(main_.count(), 0u);
}

TEST_F(CatalogSyncTest, RelaysTheMainTillsAnswerAndSendsTheRequestRecord) {
  // The two statuses differ on purpose: the exchange succeeds with 200 while the replayed handler
  // answered 400. The browser must get the 400, with its body, as an ordinary answer and not as a
  // refusal.
  main_.Answer(
      200, dataAnswer({{"status", 400},
                       {"body", "name required"},
                       {"headers", {{"Content-Type", "text/plain"}, {"HX-Trigger", "saved"}, {"Set-Cookie", "a=b"}}}}));
  // The manager signed in here while the main till answered.
  deps_.PersonProofs->Put(manager_, "proof-of-max", clock::Now() + std::chrono::hours(1));
  auto res = PostForm("/api/catalog/item?x=1", manager_token_,
                      {{"name", "Tea"}, {"override_pin", "2222"}, {"tag", "a"}, {"tag", "b"}},
                      {"HX-Request: true", "HX-Target: dlg", "X-Other: no"});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "name required");
  EXPECT_EQ(res.Header("HX-Trigger"), "saved");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain");
  EXPECT_EQ(res.Header("Set-Cookie"), "") << "only the listed headers reach the browser";
  EXPECT_EQ(local_runs_, 0);

  EXPECT_EQ(main_.lastPath(), "/api/sync/catalog/apply");
  EXPECT_EQ(main_.lastAuth(), "Bearer bearer-1");
  auto sent = main_.last();
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["path"], "/api/catalog/item");
  EXPECT_EQ(sent["query"], "x=1");
  // Repeated fields keep all their values in order, and override_pin is taken out of the form.
  // This route names no approver, so the typed PIN is not passed on as approver_pin either.
  EXPECT_EQ(sent["form"], (nlohmann::json{{"name", {"Tea"}}, {"tag", {"a", "b"}}}))
      << "the manager's PIN never leaves the till";
  EXPECT_EQ(sent["headers"], (nlohmann::json{{"HX-Request", "true"}, {"HX-Target", "dlg"}}));
  EXPECT_EQ(sent["actor_id"], manager_);
  EXPECT_EQ(sent["locale"], "en");
  EXPECT_FALSE(sent.contains("base_updated_at")) << "create is not stamped";
  EXPECT_FALSE(sent.contains("approver_id"));
  EXPECT_FALSE(sent.contains("approver_pin")) << "no one approved it";
  EXPECT_EQ(sent.value("actor_proof", ""), "proof-of-max");

  // Approved by the admin's PIN: it goes as the admin's proof, not in the form.
  main_.Answer(200, dataAnswer({{"status", 200}, {"body", "saved"}}));
  // This route goes through ForwardElevated with the admin as approver, so the same override_pin
  // field now travels, as approver_pin beside approver_id, and still stays out of the form.
  auto approved = PostForm("/api/categories/cat-1", manager_token_, {{"name", "Tea"}, {"override_pin", "3333"}});
  EXPECT_EQ(approved.status, 200) << approved.body;
  sent = main_.last();
  EXPECT_EQ(sent.value("approver_id", ""), admin_);
  EXPECT_EQ(sent.value("approver_pin", ""), "3333");
  EXPECT_EQ(sent.value("actor_proof", ""), "proof-of-max");
  EXPECT_EQ(sent["form"], (nlohmann::json{{"name", {"Tea"}}}));
}

// A create sent again with the same fields by the same operator carries the
// same key, so the main till makes it once; other fields, another operator
// or an edit do not share it.
TEST_F(CatalogSyncTest, ACreateCarriesAKeyOfItsFieldsAndOperator) {
  // Posts once and returns the key the main till was sent, or "" when the record has none.
  auto key = [&](const std::string& token, std::vector<std::pair<std::string, std::string>> fields,
                 const std::string& path = "/api/catalog/item") {
    EXPECT_EQ(PostForm(path, token, fields).status, 200);
    return main_.last().value("idempotency_key", "");
  };
  std::string first = key(manager_token_, {{"name", "Tea"}});
  EXPECT_TRUE(first.starts_with("catalog-create:")) << first;
  EXPECT_EQ(key(manager_token_, {{"name", "Tea"}, {"override_pin", "2222"}}), first) << "the PIN is not a field";
  EXPECT_NE(key(manager_token_, {{"name", "Coffee"}}), first);
  EXPECT_NE(key(admin_token_, {{"name", "Tea"}}), first);
  EXPECT_EQ(key(manager_token_, {{"id", "i-1"}, {"name", "Tea"}}, "/api/catalog/item/update"), "")
      << "an edit is decided by its stamp";
}

// The mapping turns on both status and code. Both 5xx rows become 502 "unreachable" whatever their
// code says, while the two 409 rows share a status and are told apart by "replica" and "conflict".
// The photo refusal arrives as 400 and leaves as 409. A 200 without usable data is no success: the
// write cannot be taken as saved.
TEST_F(CatalogSyncTest, RefusalsOfTheMainTillMapToTheOperatorsMessages) {
  struct Case {
    int main_status;
    std::string main_body;
    int want_status;
    std::string want_key;
  } cases[] = {
      {503, R"({"error":{"code":"busy","message":"x"}})", 502, "catalog.sync.main_till_unreachable"},
      {500, R"({"error":{"code":"server_error"}})", 502, "catalog.sync.main_till_unreachable"},
      {409, R"({"error":{"code":"replica"}})", 409, "catalog.sync.main_till_refused"},
      {409, R"({"error":{"code":"conflict"}})", 409, "catalog.sync.conflict"},
      {403, R"({"error":{"code":"forbidden"}})", 403, "common.error.manager_or_admin_required"},
      {403, R"({"error":{"code":"proof_required"}})", 403, "catalog.sync.proof_required"},
      {400, R"({"error":{"code":"photo_not_supported"}})", 409, "catalog.sync.photo_main_till_only"},
      {401, "not json", 401, ""},
      {200, R"({"error":null})", 502, "catalog.sync.main_till_unreachable"},
      {200, "garbage", 502, "catalog.sync.main_till_unreachable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.main_status);
    // Several rows share a status, so the body is traced as well to tell which one failed.
    SCOPED_TRACE(tc.main_body);
    main_.Answer(tc.main_status, tc.main_body);
    auto res = Create();
    if (tc.want_key.empty()) {
      // An undecodable refusal below 500 has no code: "other code" is not
      // claimed, so the operator hears the main till was not usable.
      EXPECT_EQ(res.status, 502);
      EXPECT_EQ(res.body, Text("catalog.sync.main_till_unreachable"));
    } else {
      EXPECT_EQ(res.status, tc.want_status);
      EXPECT_EQ(res.body, Text(tc.want_key));
    }
  }
  EXPECT_EQ(local_runs_, 0);
}

TEST_F(CatalogSyncTest, UnreachableMainTillAndMissingBearerRefuseUnsent) {
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", ""));
  auto no_bearer = Create();
  EXPECT_EQ(no_bearer.status, 502);
  // The count shows that a missing bearer stops the write before anything is sent, not after a
  // rejected exchange.
  EXPECT_EQ(main_.count(), 0u);

  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", "bearer-1"));
  // Loopback port 1 is expected to have no listener, so the connection is refused at once and the
  // long test timeout is not waited out.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://127.0.0.1:1"));
  auto closed = Create();
  EXPECT_EQ(closed.status, 502);
  EXPECT_EQ(closed.body, Text("catalog.sync.main_till_unreachable"));
  EXPECT_EQ(local_runs_, 0);
}

// Every forwarded write tells the contact record how the main till did: an
// address that does not answer locks the shop-wide controls, and the next
// answer of any status unlocks them.
TEST_F(CatalogSyncTest, ForwardedWritesReportTheContact) {
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.till_id", "till-2"));
  // Checked before any exchange, so the later true can be put down to the failed write.
  EXPECT_FALSE(mainTillUnreachable(ctx_, deps_));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://127.0.0.1:1"));
  EXPECT_EQ(Create().status, 502);
  EXPECT_TRUE(mainTillUnreachable(ctx_, deps_));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", main_.url()));
  main_.Answer(409, R"({"data":null,"error":{"code":"conflict"}})");
  EXPECT_EQ(Create().status, 409);
  EXPECT_FALSE(mainTillUnreachable(ctx_, deps_)) << "a refusal is still an answer";
}

TEST_F(CatalogSyncTest, AMainTillSlowerThanItsTimeoutIsUnreachable) {
  EXPECT_EQ(ApplyTimeout(), testsupport::kHangLimit);
  SetApplyTimeoutForTest(std::chrono::milliseconds(0));
  EXPECT_EQ(ApplyTimeout(), std::chrono::seconds(5)) << "the till's own limit";
  // The answer is held until the write has given up on it.
  SetApplyTimeoutForTest(std::chrono::milliseconds(200));
  main_.Answer(200, dataAnswer({{"status", 200}}));
  // The hold is set before the post and lifted after it returns, so the 200 ms limit is what ends
  // the write. The scripted answer is a success, which shows that a late success still counts as
  // no answer.
  main_.Hold();
  auto res = Create();
  main_.Release();
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(local_runs_, 0);
}

TEST_F(CatalogSyncTest, RouteOutsideTheTableIsRefusedAndLogged) {
  http::testing::CurlResult res;
  // The post runs inside the capture because the log line is written while the request is handled.
  std::string logged = testsupport::Logged([&] { res = PostForm("/api/catalog/not-listed", manager_token_, {}); });
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, Text("catalog.sync.main_till_refused"));
  EXPECT_NE(logged.find("POST /api/catalog/not-listed is not a write-through route"), std::string::npos) << logged;
  EXPECT_EQ(main_.count(), 0u);
}

TEST_F(CatalogSyncTest, PhotosStayOnTheMainTill) {
  // Builds the body by hand with a text field and a file part, varying just the file's bytes.
  auto multipart = [&](std::string file_bytes) {
    std::string b = "--XX\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nTea\r\n"
                    "--XX\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
                    "Content-Type: image/png\r\n\r\n" +
                    file_bytes + "\r\n--XX--\r\n";
    return client_.Do("POST", URL("/api/catalog/item"), b,
                      {Cookie(manager_token_), "Content-Type: multipart/form-data; boundary=XX"});
  };
  auto with_photo = multipart("PNGDATA");
  EXPECT_EQ(with_photo.status, 409);
  EXPECT_EQ(with_photo.body, Text("catalog.sync.photo_main_till_only"));
  EXPECT_EQ(main_.count(), 0u);

  // A browser submits a file input left blank as a part with no bytes. That must not count as a
  // photo, and the part is dropped from the forwarded form.
  auto empty_file = multipart("");
  EXPECT_EQ(empty_file.status, 200);
  EXPECT_EQ(main_.last()["form"], (nlohmann::json{{"name", {"Tea"}}}));
}

// The local copy is never refreshed here, so its stamp L stays old. The first save sends L and is
// answered B; an editor still holding L then sends B and is answered C. From there B leads to C as
// well, and C is already current. Without this chain the second save would go out with L and meet
// a conflict caused by the first.
TEST_F(CatalogSyncTest, StampsBridgeTheLagOfTheLocalCopy) {
  clock::ScopedPin pin(clock::Now());
  // The item must exist in this till's database, as that is where a save without a stamp gets the
  // one it sends.
  auto id = catalog::CatalogRepo().CreateItem(ctx_, fx_->db(), {.Name = "Tea", .BasePrice = 240, .IsActive = true});
  ASSERT_TRUE(id);
  auto local = catalog::CatalogRepo().CatalogUpdatedAt(ctx_, fx_->db(), "item", *id);
  // Two checks: the lookup succeeded, and it found a stamp.
  ASSERT_TRUE(local && *local);
  auto save = [&](std::string base) {
    std::vector<std::pair<std::string, std::string>> f{{"id", *id}, {"name", "Tea"}};
    // An empty base leaves the field out altogether, as a form without a stamp would.
    if (!base.empty()) f.emplace_back("base_updated_at", base);
    return PostForm("/api/catalog/item/update", manager_token_, f);
  };

  main_.Answer(200, dataAnswer({{"status", 200}, {"entity", "item"}, {"entity_id", *id}, {"updated_at", "B"}}));
  EXPECT_EQ(save("").status, 200);
  EXPECT_EQ(main_.last()["base_updated_at"], **local) << "without a stamp in the form the local one goes";

  main_.Answer(200, dataAnswer({{"status", 200}, {"entity", "item"}, {"entity_id", *id}, {"updated_at", "C"}}));
  EXPECT_EQ(save(**local).status, 200);
  EXPECT_EQ(main_.last()["base_updated_at"], "B") << "a stale editor sends the answered stamp";
  EXPECT_EQ(save("B").status, 200);
  EXPECT_EQ(main_.last()["base_updated_at"], "C");
  EXPECT_EQ(save("C").status, 200);
  EXPECT_EQ(main_.last()["base_updated_at"], "C") << "the current stamp goes unchanged";

  pin.Advance(std::chrono::minutes(11));
  EXPECT_EQ(save("B").status, 200);
  EXPECT_EQ(main_.last()["base_updated_at"], "B") << "after 10 minutes the editor's stamp goes unchanged";
}

// A record made on this till and saved again before this till's copy held
// it sends no stamp of its own; the copy then brings the record as it was
// made, before it brings that save. Every stamp older than the save's answer
// was superseded by it: the next save sends the answered stamp, where it met
// "changed on another till" of its own making.
TEST(CatalogSyncStamps, ASaveBeforeTheCopyHeldTheRecordSupersedesEveryOlderStamp) {
  clock::ScopedPin pin(clock::Now());
  // A store of its own, so entries left in the process-wide one by other tests cannot interfere.
  catalogsync::savedStamps s;
  s.remember("m", "item", "new", "", "2027-01-02T10:00:05.5Z");
  EXPECT_EQ(s.base("m", "item", "new", "2027-01-02T10:00:01Z"), "2027-01-02T10:00:05.5Z") << "as it was made";
  // As text, "05.5Z" sorts before "05Z", because '.' comes before 'Z', and the older stamp would
  // look like the later one. Compared as times, 05 is before 05.5 and is replaced.
  EXPECT_EQ(s.base("m", "item", "new", "2027-01-02T10:00:05Z"), "2027-01-02T10:00:05.5Z") << "compared as times";
  EXPECT_EQ(s.base("m", "item", "new", "2027-01-02T10:00:05.5Z"), "2027-01-02T10:00:05.5Z");
  EXPECT_EQ(s.base("m", "item", "new", "2027-01-02T10:00:09Z"), "2027-01-02T10:00:09Z") << "a later change stands";
  // A stamp that cannot be read as a time cannot be called older, so it goes through unchanged.
  EXPECT_EQ(s.base("m", "item", "new", "not a time"), "not a time");
  EXPECT_EQ(s.base("m", "item", "other", "2027-01-02T10:00:01Z"), "2027-01-02T10:00:01Z");
  // A save with a stamp after it keeps the chain as before.
  s.remember("m", "item", "new", "2027-01-02T10:00:05.5Z", "2027-01-02T10:00:07Z");
  EXPECT_EQ(s.base("m", "item", "new", "2027-01-02T10:00:05.5Z"), "2027-01-02T10:00:07Z");
  pin.Advance(std::chrono::minutes(11));
  EXPECT_EQ(s.base("m", "item", "new", "2027-01-02T10:00:01Z"), "2027-01-02T10:00:01Z") << "after 10 minutes";
}

TEST(CatalogSyncStamps, FullStoreDropsTheOldestEntry) {
  clock::ScopedPin pin(clock::Now());
  catalogsync::savedStamps s;
  for (int i = 0; i < 512; ++i) {
    s.remember("m", "item", std::to_string(i), "a", "b");
    // Gives each entry its own age, so "0" is clearly the oldest. All 512 steps add up to 5.12 s,
    // far under 10 minutes, so the later loss comes from the size limit and not from expiry.
    pin.Advance(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.size(), 512u);
  s.remember("m", "item", "new", "a", "b");
  EXPECT_EQ(s.size(), 512u);
  EXPECT_EQ(s.base("m", "item", "0", "a"), "a") << "the oldest entry went";
  // Making room costs one entry, not a batch: the second oldest is still there.
  EXPECT_EQ(s.base("m", "item", "1", "a"), "b");
  EXPECT_EQ(s.base("m", "item", "new", "a"), "b");
  EXPECT_EQ(s.base("other-main", "item", "1", "a"), "a") << "entries are per main till";
}

}  // namespace
}  // namespace cv::pages::catalogsync
