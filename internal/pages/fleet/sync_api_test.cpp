/*
 * Drives the main till's enrolment and peer routes over real requests and checks three sides of
 * each: the answer, the rows and audit entries in the database, and whether the code can still be
 * used. The fixture hands its own token store and limiter to the routes, so a test can mint a
 * credential, post it and then ask the same store about it. Most tests are tables whose cases
 * share one database, so a case may rest on what the ones before it left there. Bearers taken from
 * an enrol answer are used for the follow-up calls of a joined till.
 */
#include "internal/pages/fleet/sync_api.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "internal/base/text.h"
#include "internal/db/backups.h"
#include "internal/fleet/former_tills.h"
#include "internal/fleet/tills_repo.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pages/fleet/till_roles.h"
#include "internal/pages/pair_rate_limiter.h"

namespace cv::pages::fleet {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

// Holds the token store, the limiter and the limiter's clock that the routes work with. They are
// shared pointers passed into registerSyncAPI, so what a request spends is at once visible to the
// test.
class EnrolTest : public testing::FleetTest {
 protected:
  // The settings feed later expectations: till.name is the name a joining till may not take, and
  // store.name comes back as shop_name. Both sets of routes are registered before ServeBoth starts
  // answering.
  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "till.name", "Front Counter"));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.name", "Corner Café"));
    registerSyncAPI(router_, deps_, links_, tokens_, limiter_);
    registerTillRole(router_, deps_);
    ServeBoth();
  }
  // A fresh minute for the short-code limiter.
  void NextMinute() { limiter_now_ += 61s; }

  // Goes through the JSON library so that names with tabs or other special characters arrive
  // escaped and reach the route's own name check. The receipt prefix is left empty, which leaves
  // the main till to derive one from the till number.
  std::string EnrolBody(const std::string& token, const std::string& name, const std::string& role) {
    return nlohmann::json{{"token", token}, {"name", name}, {"role", role}, {"receipt_prefix", ""}}.dump();
  }

  // The limiter's clock stands still except where a test moves it, so the count of attempts does
  // not depend on how long a run takes.
  Time limiter_now_ = ParseRFC3339("2026-12-18T10:00:00Z")->time;
  std::shared_ptr<enrolTokens> tokens_ = std::make_shared<enrolTokens>();
  // Five attempts per 60 seconds. The lambda captures this and reads limiter_now_ afresh at each
  // call, which is how NextMinute takes effect on a limiter already handed to the routes.
  std::shared_ptr<pairRateLimiter> limiter_ =
      std::make_shared<pairRateLimiter>(60s, 5, [this] { return limiter_now_; });
};

// Every way a joining till presents its credential and its name: what it is
// answered, what the main till wrote, and whether the code is still good.
TEST_F(EnrolTest, EnrolmentByCredentialNameAndRole) {
  // Put on the roster directly, without an enrolment. İSTANBUL must collide with this name, while
  // istanbul must enrol beside it, because İ does not fold to a plain i.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO tills (id, name, role) VALUES ('ist', 'İstanbul', 'additional')"));
  // The ways of presenting one and the same issued token. The two Other forms wrap a token that is
  // good in itself, so their refusal can come from nothing but the address or the pin; kGarbage
  // carries no token at all.
  enum class Cred { kShort, kShortTyped, kLong, kCode, kCodeOtherURL, kCodeOtherPin, kGarbage };
  struct Case {
    std::string label;
    Cred cred;
    std::string name, role;
    bool tls;
    long status;
    std::string body;  // a part of the answer's body
    bool written;      // a till row, its register and the audit row
    bool code_kept;    // the credential still enrols afterwards
  } cases[] = {
      {"short code as typed on a till", Cred::kShortTyped, "Bar", "", true, 200, "\"till_no\":", true, false},
      {"short code, a satellite", Cred::kShort, "Kiosk", "satellite", true, 200, "\"role\":\"satellite\"", true, false},
      {"long token", Cred::kLong, "Back Room", "additional", true, 200, "\"shop_name\":\"Corner Café\"", true, false},
      {"full enrol code", Cred::kCode, "Terrace", "", true, 200, "\"bearer\":\"", true, false},
      {"enrol code naming another till", Cred::kCodeOtherURL, "Terrace 2", "", true, 403,
       "invalid or expired enrolment token", false, true},
      {"enrol code with another pin", Cred::kCodeOtherPin, "Terrace 3", "", true, 403,
       "invalid or expired enrolment token", false, true},
      {"no code at all", Cred::kGarbage, "Terrace 4", "", true, 403, "invalid or expired enrolment token", false, true},
      {"the main till's own name in another case", Cred::kShort, "  FRONT counter ", "", true, 422,
       "That till name is already in use", false, true},
      {"a roster name with a Turkish dotted capital, the rest in capitals", Cred::kLong, "İSTANBUL", "", true, 422,
       "That till name is already in use", false, true},
      {"simple folding keeps İ apart from i", Cred::kLong, "istanbul", "", true, 200, "\"till_id\"", true, false},
      {"61 characters", Cred::kShort, std::string(61, 'x'), "", true, 400, "too long", false, true},
      {"60 characters of another script", Cred::kShort, std::string(), "", true, 200, "\"till_no\"", true, false},
      {"a tab in the name", Cred::kShort, "Bar\tTwo", "", true, 400, "line breaks, tabs", false, true},
      {"a format character in the name", Cred::kShort, "Bar\u200eTwo", "", true, 400, "line breaks, tabs", false,
       true},
      {"an unknown role", Cred::kShort, "Bar 3", "manager", true, 400, "role must be additional or satellite", false,
       true},
      {"a card reader must pair by request", Cred::kShort, "Phone", "card_reader", true, 400, "reader_needs_request",
       false, true},
      {"plain HTTP", Cred::kLong, "Bar 4", "", false, 403, "use pinned TLS", false, true},
  };
  // Starts at 1 for the roster row inserted above; each case that writes adds one.
  int enrolled = 1;
  // Taken by non-const reference because an empty name is filled in below.
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // More than five cases use a short code, so without a fresh minute for each the later ones
    // would be answered 429 in place of the status they check.
    NextMinute();
    // An empty name marks the case of 60 characters in another script. The letter takes two bytes
    // in UTF-8, so the name is 120 bytes long and must still pass: the limit counts characters,
    // and 61 of them are refused.
    if (c.name.empty()) {
      for (int i = 0; i < 60; ++i) c.name += "ب";
    }
    // Both strings stand for one enrolment: the short code resolves to the token, and using either
    // spends both. That is why the checks below can ask about the token whichever form was posted.
    auto [token, code] = tokens_->issueWithShort();
    std::string cred;
    switch (c.cred) {
      case Cred::kShort: cred = code; break;
      // Mimics a hand-typed code: ABC234 goes out as abc-234 with a space on either side, and must
      // still be recognised.
      case Cred::kShortTyped: cred = " " + ToLowerASCII(code.substr(0, 3)) + "-" + code.substr(3) + " "; break;
      case Cred::kLong: cred = token; break;
      // The slash at the end makes the address differ in spelling from the till's own, and the
      // code must still count as naming this till.
      case Cred::kCode: cred = cv::fleet::encodeEnrollCode(BaseURL(true) + "/", token, cert_->Pin()); break;
      case Cred::kCodeOtherURL:
        cred = cv::fleet::encodeEnrollCode("https://192.168.1.99:8080", token, cert_->Pin());
        break;
      case Cred::kCodeOtherPin: cred = cv::fleet::encodeEnrollCode(BaseURL(true), token, std::string(64, 'b')); break;
      case Cred::kGarbage: cred = "not a code"; break;
    }
    // Taken anew for each case, since earlier cases have already added tills and audit rows.
    std::string tills_before = Count("SELECT count(*) FROM tills");
    size_t audits_before = AuditRows("till_enrolled").size();
    Answer a = PostJSON("/api/sync/enroll", EnrolBody(cred, c.name, c.role), c.tls);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
    if (c.written) {
      ++enrolled;
      auto j = nlohmann::json::parse(a.body);
      const auto& d = j["data"];
      EXPECT_TRUE(j["error"].is_null());
      EXPECT_EQ(a.Header("Cache-Control"), "no-store");
      std::string id = d["till_id"];
      // Hashes the bearer from the answer and looks for that hash in the row, which ties the
      // credential handed out to the till that was written.
      EXPECT_EQ(Count("SELECT count(*) FROM tills WHERE id = '" + id + "' AND bearer_hash = '" +
                      cv::fleet::BearerHash(d["bearer"].get<std::string>()) + "'"),
                "1")
          << "the row holds the bearer's hash only";
      // With no prefix asked for, till number 3 gets the prefix 3- and so on.
      EXPECT_EQ(d["receipt_prefix"], std::to_string(d["till_no"].get<int>()) + "-");
      EXPECT_EQ(Count("SELECT count(*) FROM registers WHERE id = '" + d["register_id"].get<std::string>() + "'"), "1");
      // A satellite is pinned to TLS as soon as it enrols. An additional till gets its row in
      // till_tls_pinned later, at its first TLS request with the bearer, so here it must have
      // none.
      EXPECT_EQ(Count("SELECT count(*) FROM till_tls_pinned WHERE till_id = '" + id + "'"),
                d["role"] == "satellite" ? "1" : "0");
      auto audits = AuditRows("till_enrolled");
      ASSERT_EQ(audits.size(), audits_before + 1);
      // Searches all the rows for the new id, so the check does not lean on the order in which
      // AuditRows returns them.
      EXPECT_TRUE(std::any_of(audits.begin(), audits.end(), [&](const auto& row) { return row.EntityID == id; }));
    } else {
      EXPECT_EQ(Count("SELECT count(*) FROM tills"), tills_before) << "nothing written";
      EXPECT_EQ(AuditRows("till_enrolled").size(), audits_before);
    }
    // A refusal for a mistyped name or role must not cost the manager a new code, while a
    // successful enrolment must leave the token spent.
    EXPECT_EQ(tokens_->valid(token), c.code_kept);
    // The short form has to survive a refusal as well, not just the long token behind it.
    if (c.code_kept && c.cred == Cred::kShort) {
      EXPECT_EQ(tokens_->resolveShort(code), token);
    }
  }
  // Six cases write a row, so with the seeded till the roster ends at 7. A stray row from any case
  // would show here.
  EXPECT_EQ(Count("SELECT count(*) FROM tills"), std::to_string(enrolled));
}

// The two oversized bodies are well formed, so size alone decides their 413; the two small ones
// are within the cap and fail on their content with 400.
TEST_F(EnrolTest, BadBodiesAreRefusedAndWriteNothing) {
  // None of the bodies below carries this token. It is issued to show that a body refused early
  // leaves the store untouched.
  auto [token, code] = tokens_->issueWithShort();
  struct Case {
    std::string label, content_type, body;
    long status;
  } cases[] = {
      {"JSON that does not parse", "application/json", "{\"token\":", 400},
      {"JSON that is no object", "application/json", "[1]", 400},
      {"over the cap", "application/json", "{\"token\":\"" + std::string(5000, 'a') + "\"}", 413},
      {"a form over the cap", "application/x-www-form-urlencoded", "token=" + std::string(5000, 'a'), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Uses Call in place of PostJSON because the content type is part of the case: the cap has to
    // hold for a form as well as for JSON.
    Answer a = Call("POST", "/api/sync/enroll", c.body, {"Content-Type: " + c.content_type});
    EXPECT_EQ(a.status, c.status) << a.body;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM tills"), "0");
  EXPECT_TRUE(tokens_->valid(token));
}

// Spends the five attempts on wrong codes and then presents the right one, so the 429 can come
// from the count alone and not from the code.
TEST_F(EnrolTest, TheSixthShortCodeTryOfAMinuteIsRefused) {
  auto [token, code] = tokens_->issueWithShort();
  for (int i = 0; i < 5; ++i) {
    // Sends ZZZ-ZZ2 to ZZZ-ZZ6, five different codes in the usual shape. Each must be answered
    // 403, which shows that the fifth attempt is still let through to the code check.
    Answer a = PostJSON("/api/sync/enroll", EnrolBody("ZZZ-ZZ" + std::string(1, "23456"[i]), "Bar", ""));
    EXPECT_EQ(a.status, 403) << i;
  }
  Answer sixth = PostJSON("/api/sync/enroll", EnrolBody(code, "Bar", ""));
  EXPECT_EQ(sixth.status, 429);
  EXPECT_NE(sixth.body.find("too many pairing attempts"), std::string::npos);
  EXPECT_EQ(tokens_->resolveShort(code), token) << "refused before the code store was asked";
  // Moves the clock 61 seconds, just past the 60-second window. The same code then enrols, so the
  // refused attempt did not use it up.
  NextMinute();
  EXPECT_EQ(PostJSON("/api/sync/enroll", EnrolBody(code, "Bar", "")).status, 200);
}

TEST_F(EnrolTest, ThePairingCodePanel) {
  Answer cashier = Call("POST", "/api/sync/enroll-token", "url=https%3A%2F%2F192.168.1.10%3A8080",
                        {Cookie(cashier_token_), "Origin: " + BaseURL(true)});
  EXPECT_EQ(cashier.status, 403);
  Answer a = Call("POST", "/api/sync/enroll-token", "url=https%3A%2F%2F192.168.1.10%3A8080",
                  {Cookie(manager_token_), "Origin: " + BaseURL(true)});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  std::string shown = pages::testing::ShownText(a.body);
  EXPECT_TRUE(pages::testing::AppearInOrder(
      shown, {"type this pairing code", "-", "Address of this main till", "https://192.168.1.10:8080",
              "works once and for 10 minutes", "scan this code", "Show the full pairing code"}));
  EXPECT_NE(a.body.find("<img class=\"pairing-qr\" src=\"data:image/png;base64,"), std::string::npos);
  EXPECT_NE(a.body.find("width=\"220\""), std::string::npos);
  // The next line drops everything up to the first closing bracket of a tag. Where there is none,
  // find returns npos, npos + 1 wraps to 0 and the whole text is kept.
  std::string code = Between(a.body, "data-testid=\"pairing-enrol-code\">", "<");
  code = code.substr(code.find('>') + 1);
  auto decoded = cv::fleet::decodeEnrollCode(code);
  ASSERT_TRUE(decoded) << code;
  // The address in the code is the one the manager posted, not the one the request came in on,
  // while the pin is that of the certificate being served. A joining till needs both to reach the
  // right machine.
  EXPECT_EQ(decoded->url, "https://192.168.1.10:8080");
  EXPECT_EQ(decoded->pin, cert_->Pin());
  EXPECT_TRUE(tokens_->valid(decoded->token));
  std::string short_code = Between(a.body, "data-testid=\"pairing-short-code\">", "<");
  short_code = short_code.substr(short_code.find('>') + 1);
  EXPECT_EQ(short_code.size(), 7u);
  // The shown short code is normalised first, as the store knows it without its display form. It
  // must lead to the token inside the full code, so the panel offers two forms of one credential
  // and not two enrolments.
  EXPECT_EQ(tokens_->resolveShort(cv::fleet::normaliseShortCode(short_code).code), decoded->token);
}

// What a joined till does with its bearer: probe, take the snapshot, report
// itself a satellite, and withdraw while its enrolment is fresh.
TEST_F(EnrolTest, PeerRoutesOfAnEnrolledTill) {
  std::string token = tokens_->issue();
  Answer enrolled = PostJSON("/api/sync/enroll", EnrolBody(token, "Bar", ""));
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  // Copies the data object out with auto, so it outlives the parsed answer it was taken from and
  // can be used for the rest of the test.
  auto d = nlohmann::json::parse(enrolled.body)["data"];
  std::string id = d["till_id"], auth = "Authorization: Bearer " + d["bearer"].get<std::string>();

  // This has to come before the plain request below: it is the till's first TLS request, which
  // pins it, and plain HTTP is closed once all tills are pinned.
  Answer ping = Call("GET", "/api/sync/ping", "", {auth});
  ASSERT_EQ(ping.status, 200) << ping.body;
  auto p = nlohmann::json::parse(ping.body);
  EXPECT_EQ(p["data"]["till_id"], id);
  EXPECT_EQ(p["data"]["shop_name"], "Corner Café");
  EXPECT_EQ(p["data"]["link"], 1);
  EXPECT_EQ(Count("SELECT count(*) FROM till_tls_pinned WHERE till_id = '" + id + "'"), "1") << "first TLS request";

  Answer plain = Call("GET", "/api/sync/ping", "", {auth}, false);
  EXPECT_EQ(plain.status, 403) << "every till is pinned: plain HTTP is closed";
  EXPECT_EQ(plain.Header("X-CV-Plain-Refused"), "tls-only");
  EXPECT_NE(plain.body.find("plain HTTP sync is closed on this till; use pinned TLS on the same port"),
            std::string::npos);
  // An unknown bearer over TLS is a 401, unlike the 403 for a known bearer over plain HTTP. The
  // whole body is compared, so no further field may appear in it.
  Answer wrong = Call("GET", "/api/sync/ping", "", {"Authorization: Bearer nope"});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(nlohmann::json::parse(wrong.body), (nlohmann::json{{"data", nullptr}, {"error", "unauthorized"}}));

  Answer snapshot = Call("GET", "/api/sync/snapshot", "", {auth});
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
  // An SQLite database begins with this text, so the answer is the database itself and not a JSON
  // wrapper or an error page.
  EXPECT_TRUE(snapshot.body.starts_with("SQLite format 3")) << snapshot.body.substr(0, 40);
  EXPECT_EQ(AuditRows("snapshot_served").size(), 1u);
  auto backups = db::BackupDir(fx_->path());
  ASSERT_TRUE(backups);
  DIR* dir = ::opendir(backups->c_str());
  ASSERT_NE(dir, nullptr);
  // Serving a snapshot may leave no copy in the backup directory. The check inside is an EXPECT,
  // so a leftover file does not end the test before closedir releases the handle.
  while (auto* e = ::readdir(dir)) {
    EXPECT_FALSE(std::string_view(e->d_name).starts_with("join-snapshot-")) << "copy left behind: " << e->d_name;
  }
  ::closedir(dir);
  EXPECT_EQ(Call("GET", "/api/sync/snapshot", "", {auth}, false).status, 403) << "no plain-HTTP fall-back";

  // A till's own bearer may lower its role but not raise it. The till is already additional here,
  // and the request is refused all the same.
  Answer up = Call("POST", "/api/sync/till-role", R"({"role":"additional"})", {auth});
  EXPECT_EQ(up.status, 403) << "raising a till takes a manager";
  // The spaces around the role are trimmed before it is compared, and the answer and the audit row
  // carry the trimmed value.
  Answer down = Call("POST", "/api/sync/till-role", R"({"role":" satellite "})", {auth});
  EXPECT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(nlohmann::json::parse(down.body)["data"]["role"], "satellite");
  // An ASSERT, because the next line indexes the first row and would read past the end of an empty
  // result.
  ASSERT_EQ(AuditRows("role_changed").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(AuditRows("role_changed")[0].DataJSON),
            (nlohmann::json{{"from", "additional"}, {"to", "satellite"}}));
  EXPECT_EQ(Call("POST", "/api/sync/till-role", R"({"role":)", {auth}).status, 400);
  EXPECT_EQ(Call("POST", "/api/sync/till-role", R"({"role":"replica"})", {auth}).status, 400);

  // Withdrawing removes the till and its register together, and the bearer dies with the row: the
  // ping at the end gets 401. Having changed its role in between does not stop a fresh till from
  // withdrawing.
  Answer gone = Call("POST", "/api/sync/enroll/withdraw", "", {auth});
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(gone.Header("HX-Trigger"), "tills-changed");
  EXPECT_EQ(Count("SELECT count(*) FROM tills"), "0");
  EXPECT_EQ(Count("SELECT count(*) FROM registers WHERE id = '" + d["register_id"].get<std::string>() + "'"), "0");
  EXPECT_EQ(AuditRows("till_enrolment_withdrawn").size(), 1u);
  EXPECT_EQ(Call("GET", "/api/sync/ping", "", {auth}).status, 401);
}

// A till that joins again names the ids it had in the shop before; the main
// till keeps those it proves (the sales and holds here under them are its
// own) with the former ids recorded for them, retires a proven one still on
// the roster, and passes over what it knows nothing of. A named till of
// this shop it does not prove, or this till's own id, refuses the join:
// nothing is recorded and the code stays good. A withdrawn enrolment takes
// its former ids along.
TEST_F(EnrolTest, ATillJoiningAgainKeepsTheFormerIdsItProves) {
  const std::string old_bearer(64, 'a'), kiosk_bearer(64, 'b'), other_bearer(64, 'c'), gone_bearer(64, 'd');
  // Sets up who holds what. till-old is retired and has three former ids: till-older is free,
  // till-kiosk is itself on the roster, and till-taken is already held by till-again. Proving
  // till-old must therefore yield till-old and till-older and neither of the other two. The plain
  // literals are wrapped in std::string so that the braced list has one element type.
  for (const std::string& sql :
       {fmt::format("INSERT INTO retired_tills (id, name, bearer_hash, retired_at, why) VALUES ('till-old', 'Bar', "
                    "'{}', '2026-12-01T10:00:00Z', 'revoked')",
                    cv::fleet::BearerHash(old_bearer)),
        std::string("INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-old', 'till-older'), "
                    "('till-old', 'till-kiosk')"),
        fmt::format("INSERT INTO tills (id, name, role, bearer_hash) VALUES ('till-kiosk', 'Kiosk', 'additional', '{}')",
                    cv::fleet::BearerHash(kiosk_bearer)),
        // Gone joined again as the till now on the roster, which holds it and
        // Taken (a till a code replaced) as its own.
        fmt::format("INSERT INTO retired_tills (id, name, bearer_hash, retired_at, why) VALUES ('till-gone', 'Gone', "
                    "'{}', '2026-12-02T10:00:00Z', 'rejoined'), ('till-taken', 'Taken', NULL, "
                    "'2026-12-02T10:00:00Z', 'revoked')",
                    cv::fleet::BearerHash(gone_bearer)),
        std::string("INSERT INTO tills (id, name, role) VALUES ('till-again', 'Gone again', 'additional')"),
        std::string("INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-again', 'till-gone'), "
                    "('till-again', 'till-taken'), ('till-old', 'till-taken')"),
        std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('lan_discovery.till_id', 'till-main')")}) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql;
  }
  struct Proof {
    std::string id, bearer;
    // Makes the proof with a different token that is just as valid, so what fails is the tie
    // between the proof and the code being used.
    bool for_another_token = false;
  };
  struct Case {
    std::string label;
    // Kept as JSON because one case mixes in a blank string, a number, an overlong id, a padded id
    // and a duplicate, all of which must be passed over without refusing the join.
    nlohmann::json named;
    std::vector<Proof> proofs;
    std::string name;
    long status;
    std::string refused;  // the name (or id) of the till the refusal names
    std::vector<std::string> kept;
    std::string error = "former_till_unproven";
  } cases[] = {
      {"named with a proof of no id", {"till-old"}, {}, "Bar", 409, "Bar", {}},
      {"a proof from another bearer", {"till-old"}, {{"till-old", other_bearer}}, "Bar", 409, "Bar", {}},
      {"a proof made for another code", {"till-old"}, {{"till-old", old_bearer, true}}, "Bar", 409, "Bar", {}},
      {"a till on the roster named without its proof", {"till-kiosk"}, {}, "Kiosk 2", 409, "Kiosk", {}},
      {"this till's own id", {"till-main"}, {}, "Bar", 409, "till-main", {}},
      {"proven, but it joined again since as the till on the roster", {"till-gone"}, {{"till-gone", gone_bearer}},
       "Gone", 409, "Gone", {}, "former_till_changed"},
      {"proven, with what was recorded for it but the tills on the roster and theirs; the rest passed over",
       {"till-old", " till-unknown ", "", 7, std::string(65, 'x'), "till-old"},
       {{"till-old", old_bearer}},
       "Bar",
       200,
       "",
       {"till-older", "till-old"}},
      {"a till on the roster proven: retired, its name free", {"till-kiosk"}, {{"till-kiosk", kiosk_bearer}}, "Kiosk",
       200, "", {"till-kiosk"}},
  };
  // The order counts. The proven kiosk comes last because it takes till-kiosk off the roster, and
  // the case before it relies on that till still being there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string token = tokens_->issue();
    nlohmann::json body = nlohmann::json::parse(EnrolBody(token, c.name, ""));
    body["former_till_ids"] = c.named;
    for (const auto& p : c.proofs) {
      body["former_proofs"].push_back(
          {{"till_id", p.id},
           {"proof", cv::fleet::FormerTillProof(cv::fleet::BearerHash(p.bearer), p.id,
                                                p.for_another_token ? tokens_->issue() : token)}});
    }
    const std::string formers_before = Count("SELECT count(*) FROM till_former_ids");
    Answer enrolled = PostJSON("/api/sync/enroll", body.dump());
    ASSERT_EQ(enrolled.status, c.status) << enrolled.body;
    auto j = nlohmann::json::parse(enrolled.body);
    if (c.status != 200) {
      EXPECT_EQ(j["error"], c.error);
      const auto& till = j["former_till"];
      // A refusal names the till by its name if it has one and by its id otherwise. The main
      // till's own id has no name in the answer, so till-main is expected there.
      EXPECT_EQ(till["name"].get<std::string>().empty() ? till["id"] : till["name"], c.refused);
      EXPECT_EQ(Count("SELECT count(*) FROM till_former_ids"), formers_before) << "nothing recorded";
      EXPECT_EQ(Count("SELECT count(*) FROM tills WHERE name = '" + c.name + "'"), c.name == "Kiosk" ? "1" : "0");
      EXPECT_TRUE(tokens_->valid(token)) << "the code stays good";
      continue;
    }
    const std::string id = j["data"]["till_id"];
    // Only the expected list is sorted, so the answer must itself come in order: till-old, then
    // till-older.
    std::vector<std::string> kept = j["data"]["former_till_ids"];
    std::vector<std::string> want = c.kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want) << "the answer names what the joining till may count as its own";
    EXPECT_EQ(Text("SELECT group_concat(former_id) FROM (SELECT former_id FROM till_former_ids WHERE till_id = '" + id +
                   "' ORDER BY former_id)"),
              fmt::format("{}", fmt::join(want, ",")));
    // A proven till on the roster is moved to retired_tills as rejoined. That frees its name
    // within the same request, so the new till can be called Kiosk without the 422 for a name in
    // use.
    if (c.name == "Kiosk") {
      EXPECT_EQ(Count("SELECT count(*) FROM tills WHERE id = 'till-kiosk'"), "0");
      EXPECT_EQ(Text("SELECT why FROM retired_tills WHERE id = 'till-kiosk'"), "rejoined");
    }
    Answer withdrawn = Call("POST", "/api/sync/enroll/withdraw", "",
                            {"Authorization: Bearer " + j["data"]["bearer"].get<std::string>()});
    // Integer division accepts any 2xx status. The withdrawal also clears the former ids, so they
    // are free again for a later join.
    EXPECT_EQ(withdrawn.status / 100, 2) << withdrawn.body;
    EXPECT_EQ(Count("SELECT count(*) FROM till_former_ids WHERE till_id = '" + id + "'"), "0");
  }
}

// The enrol answer says how far these books hold the joining till's journal
// under each id they took as its own, and when its newest record here was
// made: its replay goes again from there. Of a till they do not know they
// hold nothing.
TEST_F(EnrolTest, TheAnswerSaysWhatTheBooksHoldOfTheJoiningTill) {
  const std::string bearer(64, 'a');
  // The journal and the sale under till-kiosk belong to a till that no case names. They are there
  // to show that nothing of another till leaks into an answer.
  for (const std::string& sql :
       {fmt::format("INSERT INTO tills (id, name, role, bearer_hash) VALUES ('till-bar', 'Bar', 'additional', '{}')",
                    cv::fleet::BearerHash(bearer)),
        std::string("INSERT INTO sync_journal_held (till_id, kind, seq) VALUES ('till-bar', 'sale', 12), "
                    "('till-bar', 'no_sale', 4), ('till-kiosk', 'sale', 5)"),
        std::string("INSERT INTO sales (id, receipt_no, subtotal, total, till_id, created_at) VALUES ('s1', 'T2-1', "
                    "100, 100, 'till-bar', '2026-12-01T09:00:00Z'), ('s2', 'T3-1', 100, 100, 'till-kiosk', "
                    "'2026-12-02T09:00:00Z')")}) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql;
  }
  const struct {
    const char* label;
    bool proves;
    // Keyed by till id and then by kind, with the highest sequence held: till-bar has sale 12 and
    // no_sale 4. A till without any held journal gets an empty object, not null.
    nlohmann::json held;
    // The created_at of the newest record held under the till's ids. For till-bar that is sale s1
    // on 1 December; the later sale s2 is another till's and must not move it.
    std::string until;
  } cases[] = {
      {"a till that proves its id", true, {{"till-bar", {{"sale", 12}, {"no_sale", 4}}}}, "2026-12-01T09:00:00Z"},
      {"a till these books do not know", false, nlohmann::json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string token = tokens_->issue();
    nlohmann::json body = nlohmann::json::parse(EnrolBody(token, c.proves ? "Bar" : "Kiosk", ""));
    // An id the books do not know is passed over, so this join succeeds without a proof. The name
    // Kiosk does not link it to the rows under till-kiosk either.
    body["former_till_ids"] = nlohmann::json::array({c.proves ? "till-bar" : "till-unknown"});
    if (c.proves) {
      body["former_proofs"].push_back(
          {{"till_id", "till-bar"},
           {"proof", cv::fleet::FormerTillProof(cv::fleet::BearerHash(bearer), "till-bar", token)}});
    }
    Answer enrolled = PostJSON("/api/sync/enroll", body.dump());
    ASSERT_EQ(enrolled.status, 200) << enrolled.body;
    auto j = nlohmann::json::parse(enrolled.body);
    EXPECT_EQ(j["data"]["journal_held"], c.held);
    EXPECT_EQ(j["data"]["held_until"], c.until);
  }
}

// A code a manager made for the till that replaces another stands only
// while that till is as it was then: on the roster still (not joined again,
// revoked or withdrawn since), or retired and taken by no till since. Else
// the join is refused with the reason, nothing is recorded and the code
// stays good.
TEST_F(EnrolTest, ACodeForATillStandsOnlyWhileThatTillStandsAsItDid) {
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO tills (id, name, role) VALUES ('till-k1', 'K1', 'additional'), ('till-k2', "
                             "'K2', 'additional'), ('till-k3', 'K3', 'additional'), ('till-k4', 'K4', 'additional')"));
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO retired_tills (id, name, retired_at, why) VALUES ('till-r5', 'R5', "
                             "'2026-12-01T10:00:00Z', 'revoked'), ('till-r6', 'R6', '2026-12-01T10:00:00Z', 'revoked')"));
  cv::fleet::TillsRepo tills;
  struct Case {
    std::string till;  // the code is for it
    // Runs between the making of the code and its use, and changes the roster as another join or a
    // manager would.
    std::function<void()> since;
    long status;
    // A till retired as revoked and one deleted outright both answer revoked. A till that came
    // back under a new id answers rejoined, and a retired one since taken by another till answers
    // replaced.
    std::string why;  // of the refusal
  } cases[] = {
      {"till-k1", [] {}, 200, ""},
      {"till-k2",
       [&] {
         // Rebuilds what a rejoin leaves behind: the old row retired, a new till on the roster,
         // and the old id recorded as the new till's former id.
         ASSERT_TRUE(tills.RetireTill(ctx_, fx_->db(), "till-k2", "rejoined"));
         ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO tills (id, name, role) VALUES ('till-k2b', 'K2', 'additional')"));
         ASSERT_TRUE(tills.RecordFormerIDs(ctx_, fx_->db(), "till-k2b", {"till-k2"}));
       },
       409, "rejoined"},
      {"till-k3", [&] { ASSERT_TRUE(tills.RetireTill(ctx_, fx_->db(), "till-k3", "revoked")); }, 409, "revoked"},
      {"till-k4", [&] { ASSERT_TRUE(tills.DeleteTill(ctx_, fx_->db(), "till-k4")); }, 409, "revoked"},
      {"till-r5", [] {}, 200, ""},
      {"till-r6",
       [&] {
         ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO tills (id, name, role) VALUES ('till-h6', 'H6', 'additional')"));
         // The retired row still says revoked, as it did when the code was made. What changed is
         // that H6 now holds till-r6, and that alone is enough to refuse the code.
         ASSERT_TRUE(tills.RecordFormerIDs(ctx_, fx_->db(), "till-h6", {"till-r6"}));
       },
       409, "replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.till);
    Answer panel = Call("POST", "/api/sync/enroll-token", "replaces=" + c.till,
                        {Cookie(manager_token_), "Origin: " + BaseURL(true)});
    ASSERT_EQ(panel.status, 200) << panel.body;
    std::string code = Between(panel.body, "data-testid=\"pairing-enrol-code\">", "<");
    auto decoded = cv::fleet::decodeEnrollCode(code.substr(code.find('>') + 1));
    ASSERT_TRUE(decoded);
    // Must follow the panel call, since the code is judged against the till's state at that time.
    // A failed ASSERT inside returns from the lambda and not from the test.
    c.since();
    // Counted after since has run, because since itself adds and removes rows; what is compared is
    // the effect of the join alone.
    const std::string tills_before = Count("SELECT count(*) FROM tills");
    const std::string formers_before = Count("SELECT count(*) FROM till_former_ids");
    // Sends no former ids and no proof: the manager's code alone carries the claim to the old
    // till, and a successful answer lists that till as the one former id.
    Answer enrolled = PostJSON("/api/sync/enroll", EnrolBody(decoded->token, "New " + c.till, ""));
    ASSERT_EQ(enrolled.status, c.status) << enrolled.body;
    auto j = nlohmann::json::parse(enrolled.body);
    if (c.status == 200) {
      EXPECT_EQ(j["data"]["former_till_ids"], nlohmann::json::array({c.till}));
      continue;
    }
    EXPECT_EQ(j["error"], "former_till_changed");
    EXPECT_EQ(j["former_till"]["id"], c.till);
    EXPECT_EQ(j["former_till"]["why"], c.why);
    EXPECT_EQ(Count("SELECT count(*) FROM tills"), tills_before) << "nothing recorded";
    EXPECT_EQ(Count("SELECT count(*) FROM till_former_ids"), formers_before);
    EXPECT_TRUE(tokens_->valid(decoded->token)) << "the code stays good";
  }
}

TEST_F(EnrolTest, WithdrawalEndsAfterFifteenMinutes) {
  Answer enrolled = PostJSON("/api/sync/enroll", EnrolBody(tokens_->issue(), "Bar", ""));
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  std::string auth = "Authorization: Bearer " + nlohmann::json::parse(enrolled.body)["data"]["bearer"].get<std::string>();
  // Sets the enrolment 16 minutes back, one past the limit, in place of waiting. The bearer is
  // still good, so the 409 is about age, and the till must stay on the roster.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE tills SET enrolled_at = datetime('now', '-16 minutes')"));
  Answer late = Call("POST", "/api/sync/enroll/withdraw", "", {auth});
  EXPECT_EQ(late.status, 409);
  EXPECT_NE(late.body.find("enrolment is too old to withdraw"), std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM tills"), "1");
}

TEST_F(EnrolTest, RoleFromTheRosterScreen) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO tills (id, name, role) VALUES ('t1', 'Bar', 'additional')"));
  auto post = [&](const std::string& token, const std::string& id, const std::string& role) {
    return Call("POST", "/api/tills/" + id + "/role", "role=" + role,
                {Cookie(token), "Origin: " + BaseURL(true), "Content-Type: application/x-www-form-urlencoded"});
  };
  // The cases run in order on one till and audits is a running total. Repeating the role answers
  // 204 but adds no row, so the count stays at 1 until the till is raised again. Role names are
  // matched with their case: Satellite is refused.
  struct Case {
    std::string label, token, id, role;
    long status;
    size_t audits;  // role_changed rows afterwards
  } cases[] = {
      {"a cashier", cashier_token_, "t1", "satellite", 403, 0},
      {"no such role", manager_token_, "t1", "Satellite", 400, 0},
      {"no such till", manager_token_, "ghost", "satellite", 404, 0},
      {"a manager lowers it", manager_token_, "t1", "satellite", 204, 1},
      {"the same role again", manager_token_, "t1", "satellite", 204, 1},
      {"a manager raises it", manager_token_, "t1", "additional", 204, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer a = post(c.token, c.id, c.role);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 204) {
      EXPECT_EQ(a.Header("HX-Trigger"), "tills-changed");
    }
    EXPECT_EQ(AuditRows("role_changed").size(), c.audits);
  }
  // Setting a primary address turns this till into a joined one, which may not change roles. The
  // till is additional at this point, so the request would be a real change and the 409 is not a
  // skipped repeat.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.168.1.10:8080"));
  EXPECT_EQ(post(manager_token_, "t1", "satellite").status, 409) << "on a joined till even for a manager";
}

}  // namespace
}  // namespace cv::pages::fleet
