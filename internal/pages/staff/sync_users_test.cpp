// Staff changes between tills: the main till's apply route on the real
// server over pinned TLS (who may send what, in which order it refuses, the
// actor's PIN for administrator changes, a retried create), and the
// additional till's write-through against a main till that answers as the
// test scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/pin.h"
#include "internal/auth/service.h"
#include "internal/clock/clock.h"
#include "internal/l10n/translate.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pages/staff/user_sync.h"
#include "internal/pages/staff/users.h"
#include "internal/settings/store.h"
#include "platform/http/testserver_test.h"

namespace cv::pages::staff {
namespace {

using nlohmann::json;
using fleet::testing::Answer;

// Fixture for the main till's side: SetUp adds one additional till and one satellite, each with
// its own bearer, so a test picks who is asking by the bearer it passes. Its helpers post a
// change, take the error code or the data out of the answer, and read a user's role back from the
// database, so a test can compare what was answered with what was stored.
class SyncUsersRoute : public fleet::testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    AddTill("till-bar", "Bar", "additional", "bar-secret");
    AddTill("till-sat", "Kiosk", "satellite", "sat-secret");
    // The route goes on the router before ServeBoth, so that it answers over TLS and over plain
    // HTTP alike. The plain HTTP case needs that: it expects the route's own "tls_required", not a
    // failed connection.
    registerSyncUsers(router_, deps_);
    ServeBoth();
  }
  // Two overloads: a JSON value is dumped and passed on, while a std::string goes out exactly as
  // given. The second is what lets a test send a body that is no JSON at all, such as one cut off
  // after "op".
  Answer Apply(const json& body, std::string bearer = "bar-secret", bool tls = true) {
    return Apply(body.dump(), std::move(bearer), tls);
  }
  Answer Apply(const std::string& body, std::string bearer = "bar-secret", bool tls = true) {
    return Call("POST", "/api/sync/users/apply", body,
                {"Authorization: Bearer " + bearer, "Content-Type: application/json"}, tls);
  }
  // Gives "" for whatever is no error envelope. Parsing runs without exceptions, so a body that is
  // not JSON fails is_object, and asking a non-const object for a key it lacks adds a null, which
  // fails it as well.
  static std::string Code(const Answer& a) {
    json j = json::parse(a.body, nullptr, false);
    return j.is_object() && j["error"].is_object() ? j["error"].value("code", "") : "";
  }
  // A null value comes back both for a body that is not an object and for an object without
  // "data", so callers can go on to value() or a comparison only after they have checked the
  // status.
  static json Data(const Answer& a) {
    json j = json::parse(a.body, nullptr, false);
    return j.is_object() ? j["data"] : json();
  }
  // Starts from blanks for the usual fields and lets extra overwrite them or add new ones such as
  // "actor_pin". "active" starts as null, not false, because the route tells the two apart: null
  // on a set_active is answered with "required", false is a request to switch the account off.
  static json Change(std::string op, std::string user, std::string actor, json extra = json::object()) {
    json j{{"op", op},         {"user_id", user}, {"username", ""},     {"display_name", ""},
           {"role", ""},       {"pin_hash", ""},  {"active", nullptr}, {"actor_id", actor}};
    j.update(extra);
    return j;
  }
  // Gives "admin", "admin (off)" for a switched-off account, or "none" both when the user does not
  // exist and when the lookup fails.
  std::string Role(std::string_view id) {
    auto u = deps_.AuthSvc->Repo().GetUser(ctx_, fx_->db(), id);
    return u && *u ? (*u)->Role + ((*u)->IsActive ? "" : " (off)") : "none";
  }
};

// Sends refused changes one after another to the same database and looks at the end whether
// anything was left behind. Rows that break two rules at once fix which check comes first: the op
// "delete" with an empty actor must give "invalid_op", not "unknown_actor", and the role "wizard"
// with an empty username must give "invalid_role", not "required".
TEST_F(SyncUsersRoute, RefusesInItsOrderAndWritesNothing) {
  std::string hash = *auth::HashPIN("5555");
  // A real proof, made with the admin's right PIN but issued for till-cafe. It is later sent with
  // Bar's bearer, so the refusal there can come only from the till it was issued for, not from a
  // bad PIN.
  auto cafe = deps_.AuthSvc->IssuePersonProof(ctx_, admin_, "3333", "till-cafe");
  ASSERT_TRUE(cafe) << cafe.error();
  const std::string cafe_proof = *cafe;
  json new_cashier{{"username", "bo"}, {"display_name", "Bo"}, {"role", "cashier"}};
  // Rows are filled by position, so each one has to spell out bearer and tls to reach status and
  // code, even though those two have defaults.
  struct Case {
    const char* name;
    std::string body;
    std::string bearer = "bar-secret";
    bool tls = true;
    long status;
    std::string code;
  };
  // Pairs of rows show what the proof decides. Switching the admin off without a PIN gives 403
  // "proof_required"; the same change with PIN 3333 gets past that and meets 409 "last_admin". The
  // system account, the kiosk's role and the unknown user carry no PIN and still get their own
  // codes, so those checks run before the proof. In the oversized row the username alone has 17000
  // bytes, more than the 16384 of 16 KiB.
  const Case cases[] = {
      {"unknown bearer", Change("create", "", cashier_, new_cashier).dump(), "guess", true, 401, "unauthorized"},
      {"plain HTTP", Change("create", "", admin_, new_cashier).dump(), "bar-secret", false, 403, "tls_required"},
      {"a satellite", Change("create", "", admin_, new_cashier).dump(), "sat-secret", true, 403, "forbidden"},
      {"not JSON", "{\"op\":", "bar-secret", true, 400, "invalid_body"},
      {"over 16 KiB", Change("create", "", admin_, {{"username", std::string(17000, 'b')}}).dump(), "bar-secret",
       true, 413, "body_too_large"},
      {"active not a boolean", Change("set_active", cashier_, admin_, {{"active", "yes"}}).dump(), "bar-secret", true,
       400, "invalid_body"},
      {"unknown op before the actor", Change("delete", cashier_, "").dump(), "bar-secret", true, 400, "invalid_op"},
      {"no actor", Change("set_active", cashier_, " ", {{"active", false}}).dump(), "bar-secret", true, 400,
       "unknown_actor"},
      {"unknown actor", Change("set_active", cashier_, "ghost", {{"active", false}}).dump(), "bar-secret", true, 400,
       "unknown_actor"},
      {"a PIN hash that is none", Change("set_pin", cashier_, admin_, {{"pin_hash", "1234"}}).dump(), "bar-secret",
       true, 400, "invalid_pin_hash"},
      {"unknown role before the username", Change("create", "", admin_, {{"role", "wizard"}}).dump(), "bar-secret",
       true, 400, "invalid_role"},
      {"no display name", Change("create", "", admin_, {{"username", "bo"}, {"role", "cashier"}}).dump(),
       "bar-secret", true, 400, "required"},
      {"a cashier making a manager", Change("create", "", cashier_, {{"username", "bo"}, {"display_name", "Bo"},
                                                                    {"role", "manager"}}).dump(),
       "bar-secret", true, 403, "forbidden"},
      {"an admin named without the PIN", Change("create", "", admin_, {{"username", "bo"}, {"display_name", "Bo"},
                                                                       {"role", "admin"}}).dump(),
       "bar-secret", true, 403, "proof_required"},
      {"a manager made on the till's word", Change("create", "", admin_, {{"username", "bo"}, {"display_name", "Bo"},
                                                                          {"role", "manager"}}).dump(),
       "bar-secret", true, 403, "proof_required"},
      {"a cashier made on the till's word", Change("create", "", admin_, new_cashier).dump(), "bar-secret", true, 403,
       "proof_required"},
      {"an admin named with a wrong PIN", Change("create", "", admin_, {{"username", "bo"}, {"display_name", "Bo"},
                                                                        {"role", "admin"}, {"actor_pin", "9999"}}).dump(),
       "bar-secret", true, 403, "proof_required"},
      {"an admin's PIN without the PIN", Change("set_pin", admin_, admin_, {{"pin_hash", hash}}).dump(), "bar-secret",
       true, 403, "proof_required"},
      {"a cashier's PIN on the till's word", Change("set_pin", cashier_, admin_, {{"pin_hash", hash}}).dump(),
       "bar-secret", true, 403, "proof_required"},
      {"a role raised on the till's word", Change("set_role", cashier_, admin_, {{"role", "manager"}}).dump(),
       "bar-secret", true, 403, "proof_required"},
      {"an account switched on on the till's word", Change("set_active", cashier_, admin_, {{"active", true}}).dump(),
       "bar-secret", true, 403, "proof_required"},
      {"the proof another till was handed",
       Change("set_role", cashier_, admin_, {{"role", "manager"}, {"actor_proof", cafe_proof}}).dump(), "bar-secret",
       true, 403, "proof_required"},
      {"a taken username", Change("create", "", admin_, {{"username", "ana"}, {"display_name", "Ana"},
                                                         {"role", "cashier"}, {"actor_pin", "3333"}}).dump(),
       "bar-secret", true, 409, "username_taken"},
      {"the system account", Change("set_active", "system", admin_, {{"active", false}}).dump(), "bar-secret", true,
       403, "protected_user"},
      {"the kiosk's role", Change("set_role", "kiosk", admin_, {{"role", "cashier"}}).dump(), "bar-secret", true, 403,
       "protected_user"},
      {"an unknown user", Change("set_active", "ghost", admin_, {{"active", false}}).dump(), "bar-secret", true, 404,
       "not_found"},
      {"set_active without active", Change("set_active", cashier_, admin_, {{"actor_pin", "3333"}}).dump(),
       "bar-secret", true, 400, "required"},
      {"an account switched off on the till's word", Change("set_active", cashier_, admin_, {{"active", false}}).dump(),
       "bar-secret", true, 403, "proof_required"},
      {"the admin switched off on the till's word", Change("set_active", admin_, admin_, {{"active", false}}).dump(),
       "bar-secret", true, 403, "proof_required"},
      {"the last admin switched off, proven", Change("set_active", admin_, admin_, {{"active", false},
                                                                                    {"actor_pin", "3333"}}).dump(),
       "bar-secret", true, 409, "last_admin"},
  };
  // EXPECT, not ASSERT: one failing row does not hide the rows after it, and the name and body in
  // the message tell which one it was.
  for (const Case& c : cases) {
    Answer a = Apply(c.body, c.bearer, c.tls);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(Code(a), c.code) << c.name << ": " << a.body;
  }
  // These checks cover the whole table at once. In LIKE the underscore stands for one character of
  // any kind, so 'user_%' matches at least all the actions that begin with "user_", and a count of
  // 0 rules out an audit row for a refused change.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = 'bo'"), "0");
  EXPECT_EQ(Role(admin_), "admin");
  EXPECT_EQ(Role(cashier_), "cashier");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'user_%'"), "0");

  // A till that follows a main till itself takes no change at all.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://192.0.2.1:8080"));
  // The same change was answered 403 "proof_required" in the table above. Now it gets 409
  // "replica", so a till that follows another one refuses before it looks at the proof.
  Answer a = Apply(Change("set_active", cashier_, admin_, {{"active", false}}));
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(Code(a), "replica");
  EXPECT_EQ(Role(cashier_), "cashier");
}

// The steps depend on their order. Bo has to exist as a second admin before the first admin can be
// switched off, and from then on Bo is the actor, because the first account is no longer active.
TEST_F(SyncUsersRoute, AppliesAuditsForTheTillAndRepeatsARetriedCreate) {
  json create = Change("create", "", admin_,
                       {{"username", " bo "}, {"display_name", "Bo"}, {"role", "admin"}, {"actor_pin", "3333"},
                        {"pin_hash", *auth::HashPIN("5555")}, {"idempotency_key", "user-create:bo"}});
  // The op and the username carry blanks that the route has to trim: the answer must say "bo", and
  // the row count further down looks for exactly 'bo'.
  create["op"] = " create ";
  Answer first = Apply(create);
  // ASSERT, because the id in this answer names the actor for the rest of the test.
  ASSERT_EQ(first.status, 200) << first.body;
  json user = Data(first);
  EXPECT_EQ(user.value("username", ""), "bo");
  EXPECT_EQ(user.value("role", ""), "admin");
  EXPECT_TRUE(user.value("has_pin", false));
  EXPECT_TRUE(user.value("active", false));

  // The answer got lost: the same create again answers the first user and makes no second.
  Answer again = Apply(create);
  EXPECT_EQ(again.status, 200) << again.body;
  // The whole object is compared, id included, so the repeat must answer with the first account
  // and not with a lookalike.
  EXPECT_EQ(Data(again), user);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = 'bo'"), "1");
  auto rows = AuditRows("user_create");
  // Two requests, one row: the repeated create adds no audit entry. ASSERT keeps rows[0] below
  // from reading an empty list.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, admin_);
  json data = json::parse(rows[0].DataJSON, nullptr, false);
  // Compared as a whole, so an additional key in the audit data, a PIN or a hash for instance,
  // would fail here.
  EXPECT_EQ(data, (json{{"via", "till-sync"}, {"till", "Bar"}, {"till_id", "till-bar"}}));

  // With a second admin the first may go; the same role twice is no change.
  std::string bo = user["id"];
  // Bo's PIN 5555 went to the main till only as the hash in the create. That it is accepted here
  // shows that the hash was stored with the account and is the one the proof is checked against.
  Answer off = Apply(Change("set_active", admin_, bo, {{"active", false}, {"actor_pin", "5555"}}));
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(Role(admin_), "admin (off)");
  rows = AuditRows("user_deactivate");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, bo) << "the person proven, not a name the till gave";
  EXPECT_EQ(json::parse(rows[0].DataJSON, nullptr, false).value("till_id", ""), "till-bar");
  Answer same = Apply(Change("set_role", cashier_, bo, {{"role", "cashier"}, {"actor_pin", "5555"}}));
  EXPECT_EQ(same.status, 200) << same.body;
  // Bo signed in on Bar with the PIN: the proof Bar was handed stands for Bo.
  auto proof = deps_.AuthSvc->IssuePersonProof(ctx_, bo, "5555", "till-bar");
  ASSERT_TRUE(proof) << proof.error();
  // The counterpart to the till-cafe row in the other test: this proof was issued for till-bar and
  // arrives with Bar's bearer, so it stands in for the PIN.
  Answer up = Apply(Change("set_role", cashier_, bo, {{"role", "manager"}, {"actor_proof", *proof}}));
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Role(cashier_), "manager");
  rows = AuditRows("user_role_changed");
  // Two set_role changes were answered with 200 but one row exists. Cashier to cashier left no
  // entry, so rows[0] is the step to manager, with "cashier" as its "from".
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::parse(rows[0].DataJSON, nullptr, false).value("from", ""), "cashier");
}

// The additional till's side against a main till that answers as scripted.
class UserWriteThrough : public pages::testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    // main_ is a member and is already listening when SetUp runs, so its address can be stored
    // here. This setting makes the till a follower, and the bearer below is what it needs before
    // it can post to the main till.
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", main_.url("")));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", "bearer-1"));
  }
  // Sets what the server gives to the requests that follow, until the next call. The lock is the
  // one the handler takes, as it reads these fields while serving.
  void Answers(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Guards status_, body_ and sent_. The mutex and these fields have to stay declared above main_:
  // members are built in order and destroyed in reverse, so the handler finds them alive for as
  // long as the server runs.
  std::mutex mu_;
  // Until Answers is called the server gives 500 with an empty body, so a test that sets no answer
  // sees a refusal and not a success.
  int status_ = 500;
  std::string body_;
  json sent_;
  http::testing::TestServer main_{[this](http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadAll(r.body());
    std::lock_guard lock(mu_);
    sent_ = json::parse(body ? *body : "", nullptr, false);
    // The header is stored among the body's own keys, so a test reads everything about the last
    // request from one value.
    sent_["authorization"] = std::string(r.header().Get("Authorization"));
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status_);
    // A failed write shows in what the test's client reads.
    (void)w.Write(body_);
  }};
};

// First an accepted create, which leaves the account m-7 in the local database, then a table of
// refusals aimed at that same account, which has to stay as the create left it.
TEST_F(UserWriteThrough, MirrorsTheMainTillsUserAndMapsItsRefusals) {
  const std::string hash = *auth::HashPIN("5555");
  Answers(200, json{{"data", {{"id", "m-7"}, {"username", "bo"}, {"display_name", "Bo"}, {"role", "manager"},
                              {"active", true}, {"has_pin", true}}}, {"error", nullptr}}.dump());
  auto& repo = deps_.AuthSvc->Repo();
  auto row = userWriteThrough(ctx_, deps_, repo,
                              {.Op = "create", .Username = "bo", .DisplayName = "Bo", .Role = "manager",
                               .PinHash = hash, .ActorID = admin_});
  ASSERT_TRUE(row) << row.error();
  // The lookup uses the main till's id m-7, so the local copy must have taken over that id. The
  // hash is compared with the one sent from here, because the answer says only that there is a
  // PIN, not what its hash is.
  auto local = repo.GetUser(ctx_, fx_->db(), "m-7");
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->Role, "manager");
  EXPECT_EQ((*local)->PinHash, hash);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(sent_.value("authorization", ""), "Bearer bearer-1");
    // The change left Active unset, and that must travel as null: false would read as a request to
    // switch the account off.
    EXPECT_TRUE(sent_["active"].is_null());
    EXPECT_EQ(sent_.value("pin_hash", ""), hash);
    // The hash travels under "pin_hash"; a plain PIN for the new account must not be in the body.
    EXPECT_FALSE(sent_.contains("pin"));
  }

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string key;
  };
  // The code "last_admin" appears twice: with 409 it gets its own message, with 503 it is ignored
  // and the main till counts as unreachable. A 200 is no success by itself either: an empty id or
  // a body of HTML ends in the same message.
  const Case cases[] = {
      {"taken", 409, R"({"data":null,"error":{"code":"username_taken","message":"username taken"}})",
       "users.error.create"},
      {"last admin", 409, R"({"data":null,"error":{"code":"last_admin","message":"x"}})", "users.error.last_admin"},
      {"no proof of the person", 403, R"({"data":null,"error":{"code":"proof_required","message":"x"}})",
       "users.error.proof_required"},
      {"an unmapped code", 403, R"({"data":null,"error":{"code":"protected_user","message":"x"}})",
       "users.error.main_till_unreachable"},
      {"a server error's code is not believed", 503, R"({"data":null,"error":{"code":"last_admin","message":"x"}})",
       "users.error.main_till_unreachable"},
      {"200 without an id", 200, R"({"data":{"id":""},"error":null})", "users.error.main_till_unreachable"},
      {"not JSON", 200, "<html>", "users.error.main_till_unreachable"},
  };
  for (const Case& c : cases) {
    Answers(c.status, c.body);
    // m-7 is active from the create above and every row asks to switch it off, so an account still
    // active afterwards proves that the refusal came before the local write.
    auto got = userWriteThrough(ctx_, deps_, repo,
                                {.Op = "set_active", .UserID = "m-7", .Active = false, .ActorID = admin_});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(userSyncErrorKey(got.error()), c.key) << c.name;
    auto still = repo.GetUser(ctx_, fx_->db(), "m-7");
    ASSERT_TRUE(still && *still);
    EXPECT_TRUE((*still)->IsActive) << c.name << ": nothing changes here on a refusal";
  }

  // No main till at all: refused, and nothing changes.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://127.0.0.1:1"));
  auto away = userWriteThrough(ctx_, deps_, repo, {.Op = "set_role", .UserID = "m-7", .Role = "cashier",
                                                   .ActorID = admin_});
  ASSERT_FALSE(away);
  // No answer means no code, and userSyncError words an empty code this way.
  EXPECT_EQ(away.error().message(), "main till unreachable");
}

// On a till that follows a main till, a change that makes or touches an
// admin asks for the PIN of the one who makes it, admin or not, and sends it
// for the main till to check; other changes go without one.
TEST_F(UserWriteThrough, AnAdminsChangeCarriesTheAdminsPIN) {
  // Here the staff page's own route is in play: the form goes through the create handler, then
  // userWriteThrough, then the scripted main till, so the prompt for a PIN is covered as well.
  registerUsers(router_, deps_, *deps_.AuthSvc);
  Serve();
  // Hands out the last request and clears it, so a null on the next call means that nothing has
  // been sent since.
  auto sent = [&] {
    std::lock_guard lock(mu_);
    json out = sent_;
    sent_ = json();
    return out;
  };
  // The id doubles as username and display name, so the local copy is called "a-8" although the
  // form said "bo": what is stored here comes from the answer, not from the form.
  auto created = [](std::string id, std::string role) {
    return json{{"data", {{"id", id}, {"username", id}, {"display_name", id}, {"role", role}, {"active", true},
                          {"has_pin", false}}},
                {"error", nullptr}}
        .dump();
  };
  Answers(200, created("a-8", "admin"));
  // The answer is already set to a success, so a create that slipped past the prompt would show up
  // as a request in sent(). The field name "override_pin" is how the page recognises the prompt.
  auto prompt = PostForm("/api/users", admin_token_, {{"username", "bo"}, {"display_name", "Bo"}, {"role", "admin"}});
  EXPECT_NE(prompt.body.find("name=\"override_pin\""), std::string::npos) << prompt.body;
  EXPECT_TRUE(sent().is_null()) << "nothing goes to the main till without the PIN";

  auto done = PostForm("/api/users", admin_token_,
                       {{"username", "bo"}, {"display_name", "Bo"}, {"role", "admin"}, {"override_pin", "3333"}});
  EXPECT_LT(done.status, 300) << done.body;
  json body = sent();
  EXPECT_EQ(body.value("actor_id", ""), admin_);
  EXPECT_EQ(body.value("actor_pin", ""), "3333");

  // Another change rests on the proof the main till handed this till when
  // the admin signed in here.
  deps_.PersonProofs->Put(admin_, "proof-of-ada", cv::clock::Now() + std::chrono::hours(1));
  Answers(200, created("c-9", "cashier"));
  // The signed-in admin has the right already and a cashier is no privileged role, so no PIN is
  // asked for. With no PIN in the change, applyUserOnMain adds the stored proof instead.
  auto plain = PostForm("/api/users", admin_token_, {{"username", "cy"}, {"display_name", "Cy"}, {"role", "cashier"}});
  EXPECT_LT(plain.status, 300) << plain.body;
  body = sent();
  EXPECT_EQ(body.value("role", ""), "cashier");
  EXPECT_FALSE(body.contains("actor_pin")) << "a cashier's account asks for no PIN here";
  EXPECT_EQ(body.value("actor_proof", ""), "proof-of-ada");

  // Without a proof the main till refuses, and the screen says how to give one.
  deps_.PersonProofs->Forget(admin_);
  Answers(403, R"({"data":null,"error":{"code":"proof_required","message":"x"}})");
  auto refused = PostForm("/api/users", admin_token_, {{"username", "dee"}, {"display_name", "Dee"}, {"role", "cashier"}});
  EXPECT_FALSE(sent().contains("actor_proof"));
  // The code "proof_required" is the one that respondUserSyncError answers with 403; an empty code
  // would give 503 and the other mapped codes 409.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Header("X-CV-Response"), "refused");
  // Only the first 20 characters are compared. The text is HTML-escaped on its way out, so a quote
  // or an ampersand further along would not match the plain translation.
  EXPECT_NE(refused.body.find(std::string(l10n::T("en", "users.error.proof_required")).substr(0, 20)),
            std::string::npos)
      << refused.body;

  // The main till away: refused with an error status and the message that says so.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://127.0.0.1:1"));
  auto away = PostForm("/api/users", admin_token_, {{"username", "eve"}, {"display_name", "Eve"}, {"role", "cashier"}});
  // The connection fails, the error has no code, and that gives 503 instead of the 409 of a rule
  // that was broken.
  EXPECT_EQ(away.status, 503);
  EXPECT_EQ(away.Header("X-CV-Response"), "refused");
  EXPECT_NE(away.body.find("reach the main till"),
            std::string::npos)
      << away.body;
}

}  // namespace
}  // namespace cv::pages::staff
