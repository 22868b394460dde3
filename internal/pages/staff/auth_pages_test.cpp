// Sign-in, first run, sign-out, the idle lock, the own-PIN page and the
// session chip on the real server: cookies, redirects, pages, kiosk mode
// switches and audit rows.
#include "internal/auth/quick_pin_test.h"
#include "internal/pages/staff/auth_pages.h"

#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/pos/service.h"

#include "internal/pages/pages_fixture_test.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "internal/pages/first_boot.h"
#include "internal/pages/settingscreens/setup.h"
#include "platform/template/template.h"

namespace cv::pages::staff {
namespace {

// An empty value with Max-Age=0 makes the browser drop the cookie at once. Browsers tell cookies
// apart by path as well as name, so the path counts here too.
constexpr std::string_view kClearedCookie = "cv_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

// Runs the sign-in routes and the setup wizard on a real server over the shared fixture's
// database. The fixture supplies a cashier, a manager and an administrator with a session token
// each; in the tests below 1111 is the cashier's PIN and 2222 the manager's.
class AuthPagesTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because the lines below use its database and services, and both
    // sets of routes are registered before Serve starts answering. The handlers hold deps_ by
    // reference, so a test can change it later and the next request sees the change.
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerAuth(router_, deps_, sale_services_, *deps_.AuthSvc);
    settingscreens::registerSetup(router_, deps_, plugins_, sale_services_, *deps_.AuthSvc);
    Serve();
  }
  identity::AuthRepo& Repo() { return deps_.AuthSvc->Repo(); }
  // Asks the service itself, so a session counts as ended only when the server has ended it,
  // whatever cookie the reply carried.
  bool Live(const std::string& token) { return deps_.AuthSvc->ResolveNoTouch(ctx_, token).has_value(); }
  // Tells a key without a value, given as "<unset>", from one stored as an empty string. The kiosk
  // tests need both: a refused switch leaves display.mode unset, and going back to the register
  // stores "".
  std::string Setting(std::string_view key) {
    auto v = deps_.Settings->Get(ctx_, key);
    EXPECT_TRUE(v);
    return v && *v ? **v : "<unset>";
  }
  // A failed ASSERT returns from this helper alone; the test that called it goes on with the
  // failure recorded.
  void Set(std::string_view key, std::string_view value) { ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value)); }
  // No active user has a PIN: the fixture's staff are switched off.
  void MakeFresh() {
    // The users keep their PINs; being inactive is enough for the service to see a first run.
    for (const auto& id : {cashier_, manager_, admin_})
      ASSERT_TRUE(Repo().SetUserActive(ctx_, Repo().handle(), id, false));
  }
  // A plain text search of the body, so the expected markup must match in its quotes and attribute
  // order.
  static bool Shows(const http::testing::CurlResult& res, std::string_view text) {
    return res.body.find(text) != std::string::npos;
  }
};

TEST_F(AuthPagesTest, SignInPageAndWhereItLeads) {
  auto pad = Get("/login", "");
  ASSERT_EQ(pad.status, 200);
  EXPECT_TRUE(Shows(pad, "data-testid=\"pin-pad\""));
  EXPECT_FALSE(Shows(pad, "name=\"next\""));
  EXPECT_FALSE(Shows(pad, "<nav")) << "a document of its own, without the shared layout";

  EXPECT_EQ(Get("/login", cashier_token_).Header("Location"), "/") << "a live session goes to the till";
  // If "elsewhere" were taken for the kiosk's value, the live session would be ignored and the pad
  // would come back with status 200.
  auto other = Get("/login?next=elsewhere", cashier_token_);
  EXPECT_EQ(other.status, 303) << "only \"kiosk\" is a next";
  auto kiosk = Get("/login?next=kiosk", cashier_token_);
  ASSERT_EQ(kiosk.status, 200) << "the kiosk pad shows even with a session";
  EXPECT_TRUE(Shows(kiosk, "<input type=\"hidden\" name=\"next\" value=\"kiosk\">"));
  // This test stores no reset time, so the page has the default of 60 seconds.
  EXPECT_TRUE(Shows(kiosk, "data-kiosk-idle-reset=\"60\""));
  EXPECT_TRUE(Shows(kiosk, "href=\"/self-order\""));

  // A session idle beyond the limit does not count and is ended.
  deps_.AuthSvc->SetIdleLockMinutes(1);
  {
    // Five minutes pass against a limit of one, for this block alone; its closing brace puts the
    // clock back.
    clock::ScopedPin later(clock::Now() + std::chrono::minutes(5));
    EXPECT_EQ(Get("/login", "").status, 200);
    auto idle = client_.Do("GET", URL("/login"), {}, {Cookie(manager_token_)});
    EXPECT_EQ(idle.status, 200);
  }
  // Looked up with the clock back at the present, when the session would not be idle: it is gone
  // because the request ended it.
  EXPECT_FALSE(Live(manager_token_));
}

// The pad is kept between requests and is what a fresh render gives; what
// it shows (the error of a refused PIN, the kiosk's reset time, the
// language) comes in on the very next request and leaves again after it.
TEST_F(AuthPagesTest, TheKeptSignInPageFollowsWhatItShows) {
  auto pad = Get("/login", "");
  ASSERT_EQ(pad.status, 200);
  // The counter rises when a kept page is served. Together with the equal body, a step of exactly
  // one shows that the second request did not render again.
  uint64_t served = render::KeptRendersServedForTest();
  EXPECT_EQ(Get("/login", "").body, pad.body);
  EXPECT_EQ(render::KeptRendersServedForTest(), served + 1);
  render::ResetTemplateCacheForTest();
  EXPECT_EQ(Get("/login", "").body, pad.body) << "rendered afresh";

  auto wrong = PostForm("/api/auth/login", "", {{"pin", "9876"}});
  EXPECT_TRUE(Shows(wrong, "data-testid=\"login-error\""));
  EXPECT_EQ(Get("/login", "").body, pad.body);

  // The step from 90 to 75 shows that a page kept with the old time is not served for the new one,
  // and asking twice covers both the first render and a repeat.
  for (std::string_view secs : {"90", "75"}) {
    Set("kiosk.idle_reset_seconds", secs);
    for (int i = 0; i < 2; ++i) {
      auto kiosk = Get("/login?next=kiosk", "");
      EXPECT_TRUE(Shows(kiosk, "data-kiosk-idle-reset=\"" + std::string(secs) + "\"")) << secs;
      EXPECT_TRUE(Shows(kiosk, "name=\"next\" value=\"kiosk\""));
    }
  }

  // Arabic runs from right to left, so the dir attribute proves that the language reached the
  // page. The last request names no language and must get the first page again, which shows that
  // the two are kept apart.
  auto arabic = Get("/login?lang=ar", "");
  EXPECT_TRUE(Shows(arabic, "dir=\"rtl\""));
  EXPECT_EQ(Get("/login?lang=ar", "").body, arabic.body);
  EXPECT_EQ(Get("/login", "").body, pad.body);
}

TEST_F(AuthPagesTest, SignInByPIN) {
  auto wrong = PostForm("/api/auth/login", "", {{"pin", "9876"}});
  EXPECT_EQ(wrong.status, 200);
  EXPECT_TRUE(Shows(wrong, "PIN not recognised"));
  // A refused PIN still answers 200, so the missing cookie is what shows that nobody was signed
  // in.
  EXPECT_EQ(wrong.Header("Set-Cookie"), "");
  ASSERT_EQ(AuditRows("login_failed").size(), 1u);
  EXPECT_EQ(AuditRows("login_failed")[0].EntityID, "-");
  EXPECT_EQ(AuditRows("login_failed")[0].ActorID, "");

  // 1111 would sign the cashier in if the query were read. With no PIN in the body the attempt
  // counts as a wrong one, the second so far, and the lock-out count below depends on that.
  auto pin_in_query = client_.Do("POST", URL("/api/auth/login?pin=1111"), "", {});
  EXPECT_TRUE(Shows(pin_in_query, "PIN not recognised")) << "the PIN comes from the body only";

  auto ok = PostForm("/api/auth/login", "", {{"pin", "1111"}});
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("Location"), "/");
  std::string token = SessionToken(ok);
  ASSERT_EQ(token.size(), 64u) << ok.Header("Set-Cookie");
  EXPECT_EQ(deps_.AuthSvc->ResolveNoTouch(ctx_, token)->ID, cashier_);
  auto login = AuditRows("login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].ActorID, cashier_);
  EXPECT_EQ(login[0].EntityID, cashier_);
  // A sign-in row has no details, which are stored as the JSON text "null".
  EXPECT_EQ(login[0].DataJSON, "null");
  EXPECT_EQ(login[0].CreatedAt.size(), 20u) << login[0].CreatedAt;

  // Two wrong PINs so far; the fifth locks every PIN check.
  for (int i = 0; i < 3; ++i) (void)PostForm("/api/auth/login", "", {{"pin", "9876"}});
  // The right PIN is turned away now: two failures before the good sign-in and three after it make
  // five, so a success in between does not start the count again.
  auto locked = PostForm("/api/auth/login", "", {{"pin", "1111"}});
  EXPECT_TRUE(Shows(locked, "Too many attempts — try again shortly"));
  // The row comes from the sign-in that was turned away and not from the fifth wrong PIN, which
  // was still recorded as a failed one; otherwise there would be two.
  EXPECT_EQ(AuditRows("login_locked_out").size(), 1u);
}

// A body the till cannot read is no wrong PIN: the sign-in and the own-PIN
// change refuse it before they check anything, so nothing counts towards the
// lock-out and no audit row is written.
TEST_F(AuthPagesTest, BodiesThatCannotBeReadCountForNothing) {
  // Three ways to break a body: a chunk size that is not hexadecimal, a chunk that announces 8
  // bytes and brings 4, and a declared length of 40 with 8 bytes sent.
  struct Case {
    std::string name;
    std::string framing;  // the header lines that frame the body
    std::string body;     // what is sent of it before the client stops sending
    // Framing broken in what arrives with the head is refused by the server
    // before any handler runs; the rest by the handler, as its JSON error.
    bool by_server;
  } bodies[] = {
      {"bad chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\npin=1111\r\n0\r\n\r\n", true},
      {"chunk cut short", "Transfer-Encoding: chunked\r\n", "8\r\npin=", false},
      {"declared length never sent", "Content-Length: 40\r\n", "pin=1111", false},
  };
  // The PIN change lies behind a session, so its request needs a cookie to reach the handler. The
  // text is pasted in among the header lines and therefore brings its own line end.
  struct Route {
    std::string path, cookie;
  } routes[] = {{"/api/auth/login", ""}, {"/api/pin/change", Cookie(cashier_token_) + "\r\n"}};
  for (const Route& route : routes) {
    for (const Case& c : bodies) {
      SCOPED_TRACE(route.path + ": " + c.name);
      // The request is written byte by byte because an ordinary HTTP client would frame the body
      // correctly.
      http::testing::RawClient raw(server_->port());
      ASSERT_TRUE(raw.Send("POST " + route.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + route.cookie +
                           "Content-Type: application/x-www-form-urlencoded\r\n" + c.framing + "\r\n" + c.body));
      ::shutdown(raw.fd(), SHUT_WR);
      // The sending side is shut by now, which tells the server that the missing bytes will not
      // come, so it answers without waiting for them. The reading side stays open for that answer.
      std::string answer;
      ASSERT_TRUE(raw.ReadUntilClosed(answer));
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
      if (c.by_server) {
        EXPECT_NE(answer.find("malformed chunked body"), std::string::npos) << answer;
      } else {
        EXPECT_NE(answer.find(R"({"data":null,"error":{"code":"bad_body","message":"request body could not be read"}})"),
                  std::string::npos)
            << answer;
      }
    }
  }
  EXPECT_TRUE(AuditRows("login_failed").empty());
  EXPECT_TRUE(AuditRows("pin_change_failed").empty());
  // Six refusals counted as wrong PINs would have locked every PIN check by now.
  for (int i = 0; i < auth::kLockoutFailures - 1; ++i) (void)PostForm("/api/auth/login", "", {{"pin", "9876"}});
  // The loop stops one failure short of the limit, so a single bad body counted as a wrong PIN
  // would have locked this sign-in out. Three bodies on two routes give the six refusals.
  EXPECT_EQ(PostForm("/api/auth/login", "", {{"pin", "1111"}}).status, 303) << "not locked out";
  EXPECT_EQ(AuditRows("login_failed").size(), size_t(auth::kLockoutFailures - 1));
}

TEST_F(AuthPagesTest, KioskUserSwitchesTheTillToSelfOrder) {
  // The kiosk user is known by its fixed ID and needs a PIN before anyone can type it.
  ASSERT_TRUE(Repo().SetUserPIN(ctx_, Repo().handle(), "kiosk", auth::testing::QuickPINHash("9999")));

  // On an additional till a kiosk is made on its device profile instead.
  Set("sync.primary_url", "https://192.0.2.1:8080");
  // A main till's address without a till role makes this an additional till. The address lies in a
  // range reserved for documentation, so no real till is behind it.
  auto refused = PostForm("/api/auth/login", "", {{"pin", "9999"}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(Shows(refused, "This till is an additional till."));
  EXPECT_EQ(refused.Header("Set-Cookie"), "");
  EXPECT_EQ(Setting("display.mode"), "<unset>");
  ASSERT_EQ(AuditRows("kiosk_mode_refused").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(AuditRows("kiosk_mode_refused")[0].DataJSON),
            (nlohmann::json{{"mode", "self_order"}, {"till_role", "additional"}}));

  Set("sync.primary_url", "");
  // The empty address above makes this a main till again. The request carries the manager's
  // cookie, as when the kiosk PIN is typed in a browser where someone is still signed in.
  auto entered = PostForm("/api/auth/login", manager_token_, {{"pin", "9999"}});
  EXPECT_EQ(entered.status, 303);
  EXPECT_EQ(entered.Header("Location"), "/self-order");
  EXPECT_EQ(entered.Header("Set-Cookie"), kClearedCookie);
  EXPECT_FALSE(Live(manager_token_)) << "the browser's own session ends too";
  EXPECT_EQ(Setting("display.mode"), "self_order");
  auto rows = AuditRows("kiosk_mode_entered");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, "kiosk");
  EXPECT_EQ(rows[0].EntityType, "settings");
  EXPECT_EQ(rows[0].EntityID, "display.mode");
}

TEST_F(AuthPagesTest, StaffSigningInFromTheKioskPad) {
  Set("display.mode", "self_order");
  // On a main till the till goes back to the register.
  auto exited = PostForm("/api/auth/login", "", {{"pin", "1111"}, {"next", "kiosk"}});
  EXPECT_EQ(exited.Header("Location"), "/");
  EXPECT_EQ(SessionToken(exited).size(), 64u);
  // The register is stored as an empty value and not as the word "register", which is what the
  // handler passes to applyDisplayMode.
  EXPECT_EQ(Setting("display.mode"), "");
  EXPECT_EQ(AuditRows("kiosk_mode_exited").size(), 1u);

  // Not in self-order mode, the kiosk pad leads to the settings.
  EXPECT_EQ(PostForm("/api/auth/login", "", {{"pin", "1111"}, {"next", "kiosk"}}).Header("Location"), "/settings");

  // A satellite stays a kiosk: staff with the settings right get a maintenance session.
  Set("display.mode", "self_order");
  Set("sync.primary_url", "https://192.0.2.1:8080");
  Set("sync.till_role", "satellite");
  // The PIN is right, but the cashier lacks the settings permission. The session opened for the
  // check is ended, and the page comes back without a cookie.
  auto blocked = PostForm("/api/auth/login", "", {{"pin", "1111"}, {"next", "kiosk"}});
  EXPECT_EQ(blocked.status, 200);
  EXPECT_TRUE(Shows(blocked, "This till is a satellite"));
  EXPECT_EQ(blocked.Header("Set-Cookie"), "");
  ASSERT_EQ(AuditRows("kiosk_mode_refused").size(), 1u);
  // The mode in the row is the one that was refused, a return to the register, and not the mode
  // the till is in.
  EXPECT_EQ(nlohmann::json::parse(AuditRows("kiosk_mode_refused")[0].DataJSON),
            (nlohmann::json{{"mode", "register"}, {"till_role", "satellite"}}));

  // The manager has the settings permission and so gets a session, while display.mode below stays
  // as it was.
  auto maintenance = PostForm("/api/auth/login", "", {{"pin", "2222"}, {"next", "kiosk"}});
  EXPECT_EQ(maintenance.Header("Location"), "/settings");
  std::string token = SessionToken(maintenance);
  EXPECT_TRUE(Live(token));
  EXPECT_EQ(Setting("display.mode"), "self_order");
  EXPECT_EQ(AuditRows("kiosk_maintenance_sign_in").size(), 1u);

  // Signing out or locking there goes back to the kiosk.
  auto lock = PostForm("/api/auth/idle-lock", token, {});
  EXPECT_EQ(lock.status, 204);
  EXPECT_EQ(lock.Header("X-CV-Lock-To"), "/");
  // Uses the manager's session from the fixture, since the lock above has just ended the
  // maintenance one.
  auto out = PostForm("/api/auth/logout", manager_token_, {}, {"HX-Request: true"});
  EXPECT_EQ(out.Header("HX-Redirect"), "/");
}

TEST_F(AuthPagesTest, SignOutAndIdleLock) {
  // The HX-Request header marks a call made by htmx, which gets its destination in HX-Redirect and
  // an empty body; the plain form post further down gets a 303.
  auto htmx = PostForm("/api/auth/logout", cashier_token_, {}, {"HX-Request: true"});
  EXPECT_EQ(htmx.status, 200);
  EXPECT_EQ(htmx.Header("HX-Redirect"), "/login");
  EXPECT_EQ(htmx.body, "");
  EXPECT_EQ(htmx.Header("Set-Cookie"), kClearedCookie);
  EXPECT_FALSE(Live(cashier_token_));
  ASSERT_EQ(AuditRows("logout").size(), 1u);
  EXPECT_EQ(AuditRows("logout")[0].ActorID, cashier_);

  auto plain = PostForm("/api/auth/logout", manager_token_, {});
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.Header("Location"), "/login");
  // The same token once more: the browser is still redirected, and the row count stays at two, one
  // for the cashier and one for the manager.
  auto dead = PostForm("/api/auth/logout", manager_token_, {});
  EXPECT_EQ(dead.status, 303);
  EXPECT_EQ(AuditRows("logout").size(), 2u) << "no row for a session that had already ended";

  auto lock = PostForm("/api/auth/idle-lock", admin_token_, {});
  EXPECT_EQ(lock.status, 204);
  // An ordinary till sends no X-CV-Lock-To, and a missing header reads as an empty string here.
  EXPECT_EQ(lock.Header("X-CV-Lock-To"), "");
  EXPECT_EQ(lock.Header("Set-Cookie"), kClearedCookie);
  EXPECT_FALSE(Live(admin_token_));
  // A lock without a session gets the same answer, so a page whose session has already ended can
  // still lock.
  auto anonymous = PostForm("/api/auth/idle-lock", "", {});
  EXPECT_EQ(anonymous.status, 204);
  EXPECT_EQ(anonymous.Header("Set-Cookie"), kClearedCookie);
}

// A locked till keeps each cashier's sale apart: the lock button and the
// idle lock park the unfinished sale of whoever locks under their name, so
// the next person starts with an empty basket; a lock from someone who was
// not working on the sale leaves it where it is.
TEST_F(AuthPagesTest, ALockParksTheCashiersSaleUnderTheirName) {
  // Set after the server has started, which works because the handlers reach the engine through
  // deps_. The new engine starts with an empty basket.
  deps_.Engine = pos::NewServiceWithResolver(pos::Config{}, nullptr);
  // Puts one tea for 250 minor units in the basket and notes whose sale it is. The lock compares
  // that holder with the person who signs out.
  auto sell = [&](const std::string& holder) {
    // The basket is what the test reads back; this step's own answer is not under test.
    (void)deps_.Engine->AddLineWithModifiers(
        {}, 1, {.SKU = "tea", .Name = "Tea", .PriceCents = money::Money::FromMinor(250), .ItemID = "tea"});
    deps_.Engine->NoteHolder(holder);
  };
  // Reads the parked sales from the database. A failed read is recorded as a test failure and
  // gives an empty list, so the test can go on.
  auto held = [&] {
    auto list = heldsales::HeldSalesRepo().List(ctx_, fx_->db());
    EXPECT_TRUE(list);
    return list ? *list : std::vector<heldsales::HeldSale>{};
  };
  const std::string cashier_name = Repo().GetUser(ctx_, fx_->db(), cashier_).value()->DisplayName;

  sell(cashier_);
  // The manager signs out first, while the basket holds the cashier's sale. A lock that ignored
  // the holder would empty the basket at this step.
  PostForm("/api/auth/logout", manager_token_, {}, {"HX-Request: true"});
  EXPECT_TRUE(deps_.Engine->HasItemsOrByHand()) << "the manager's sign-out is not the cashier's lock";
  EXPECT_TRUE(held().empty());

  auto lock = PostForm("/api/auth/logout", cashier_token_, {}, {"HX-Request: true"});
  EXPECT_EQ(lock.Header("HX-Redirect"), "/login");
  EXPECT_FALSE(deps_.Engine->HasItemsOrByHand()) << "the next person starts with an empty basket";
  auto parked = held();
  ASSERT_EQ(parked.size(), 1u);
  // The label goes on with the time of the lock, so just the part before it is compared.
  EXPECT_TRUE(parked[0].Label.starts_with(cashier_name + ", locked at ")) << parked[0].Label;

  // The sign-out above ended the cashier's first session, and the second lock needs a live one.
  std::string again = SignIn("1111");
  sell(cashier_);
  EXPECT_EQ(PostForm("/api/auth/idle-lock", again, {}).status, 204);
  EXPECT_FALSE(deps_.Engine->HasItemsOrByHand());
  EXPECT_EQ(held().size(), 2u) << "each lock's sale waits on its own";
}

TEST_F(AuthPagesTest, FirstRunRefusalsAndWhatTheFormKeeps) {
  MakeFresh();
  EXPECT_EQ(Get("/login", "").Header("Location"), "/setup");
  auto setup = Get("/setup", "");
  ASSERT_EQ(setup.status, 200);
  EXPECT_TRUE(Shows(setup, "action=\"/api/setup\"")) << "the wizard";
  // The cashier is switched off, so 1111 is no longer recognised. Unlike the GET above, a post is
  // not redirected to the wizard, so the error page itself must carry the form.
  auto signin = PostForm("/api/auth/login", "", {{"pin", "1111"}});
  EXPECT_TRUE(Shows(signin, "PIN not recognised"));
  EXPECT_TRUE(Shows(signin, "data-testid=\"setup-form\"")) << "the first-run form comes with the error";

  // Each case has the form to post, the message it must bring up and whether the shop name comes
  // back in its field. The first one sends spaces around the name and still expects "Corner Shop",
  // because the page trims it. A name of 81 letters gets the same message as a blank one.
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    std::string key;
    bool keeps_name;
  } cases[] = {
      {{{"store_name", " Corner Shop "}, {"pin", "12a4"}, {"pin_confirm", "12a4"}}, "auth.error.pin_format", true},
      {{{"store_name", "Corner Shop"}, {"pin", "123456789"}, {"pin_confirm", "123456789"}}, "auth.error.pin_format",
       true},
      {{{"store_name", "Corner Shop"}, {"pin", "1234"}, {"pin_confirm", "1243"}}, "auth.error.pin_mismatch", true},
      {{{"store_name", "Corner\nShop"}, {"pin", "1234"}, {"pin_confirm", "1234"}},
       "settings.store_name.error_invalid_chars", false},
      {{{"store_name", "  "}, {"pin", "1234"}, {"pin_confirm", "1234"}}, "setup.error.store_name_required", false},
      {{{"store_name", std::string(81, 'x')}, {"pin", "1234"}, {"pin_confirm", "1234"}},
       "setup.error.store_name_required", false},
      // The placeholder is no name, in any letter case.
      {{{"store_name", "my SHOP"}, {"pin", "1234"}, {"pin_confirm", "1234"}}, "setup.error.store_name_required", false},
      {{{"store_name", "Corner Shop"}, {"pin", "1234"}, {"pin_confirm", "1234"}, {"till_name", " "}},
       "tills.pairing.error.name_required_field", true},
  };
  for (const auto& c : cases) {
    auto res = PostForm("/api/auth/setup", "", c.form);
    EXPECT_EQ(res.status, 200) << c.key;
    // The page escapes its text, so the expected message is escaped in the same way before the
    // search.
    EXPECT_TRUE(Shows(res, tmpl::HTMLEscapeString(l10n::T("en", c.key)))) << c.key << "\n" << res.body;
    // Comparing the two flags also catches a name that comes back when it should have been
    // dropped.
    EXPECT_EQ(Shows(res, "value=\"Corner Shop\""), c.keeps_name) << c.key;
    EXPECT_EQ(res.Header("Set-Cookie"), "") << c.key;
  }
  // Asked once after all eight refusals: had any of them stored a PIN before failing, the first
  // run would be over.
  auto check = deps_.AuthSvc->NeedsFirstBoot(ctx_);
  ASSERT_TRUE(check);
  EXPECT_TRUE(*check) << "nothing refused gave anyone a PIN";
}

TEST_F(AuthPagesTest, FirstRunMakesTheAdministratorAndSignsIn) {
  MakeFresh();
  // An account named "admin" that was switched off is the one that gets the PIN.
  auto old_admin = Repo().CreateUser(ctx_, Repo().handle(), "admin", "Old admin", "cashier");
  ASSERT_TRUE(old_admin);
  // The new account starts out active, so it is switched off to leave the shop without anyone who
  // can sign in.
  ASSERT_TRUE(Repo().SetUserActive(ctx_, Repo().handle(), *old_admin, false));

  auto done = PostForm("/api/auth/setup", "",
                       {{"store_name", " Corner Shop "}, {"pin", "2468"}, {"pin_confirm", "2468"}, {"till_name", "Front"}});
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.Header("Location"), "/");
  std::string token = SessionToken(done);
  auto user = deps_.AuthSvc->ResolveNoTouch(ctx_, token);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->ID, *old_admin);
  EXPECT_EQ(Setting("store.name"), "Corner Shop");
  EXPECT_EQ(Setting("till.name"), "Front");
  // group_concat joins the names of all active registers, so this also proves that there is just
  // one: a second would add a comma and its own name.
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT group_concat(name) FROM registers WHERE is_active = 1")
                .Get<std::string>()
                .value_or(""),
            "Front")
      << "the shop's register takes the till's name";
  // The first run opened its session without a PIN check; this shows that the stored PIN works for
  // an ordinary sign-in too.
  EXPECT_TRUE(deps_.AuthSvc->Login(ctx_, "2468"));
  ASSERT_EQ(AuditRows("first_boot_setup").size(), 1u);
  EXPECT_EQ(AuditRows("first_boot_setup")[0].ActorID, *old_admin);

  // From now on the form only leads to the sign-in page.
  auto again = PostForm("/api/auth/setup", "", {{"store_name", "Other"}, {"pin", "1357"}, {"pin_confirm", "1357"}});
  // The second form is valid in itself, so the redirect and the unchanged shop name show that it
  // was turned away before anything was written.
  EXPECT_EQ(again.Header("Location"), "/login");
  EXPECT_EQ(Setting("store.name"), "Corner Shop");
  EXPECT_EQ(Get("/setup", "").Header("Location"), "/");
  EXPECT_EQ(Get("/login", "").status, 200);
}

TEST_F(AuthPagesTest, FirstRunWithoutAnAdminMakesOne) {
  MakeFresh();
  // The administrator from the fixture is switched off and this test adds no account named
  // "admin", so the first run has to create one. The form also leaves out till_name altogether.
  auto done = PostForm("/api/auth/setup", "", {{"store_name", "Shop"}, {"pin", "2468"}, {"pin_confirm", "2468"}});
  ASSERT_EQ(done.status, 303);
  auto user = deps_.AuthSvc->ResolveNoTouch(ctx_, SessionToken(done));
  ASSERT_TRUE(user);
  EXPECT_NE(user->ID, "system");
  EXPECT_EQ(user->Username, "admin");
  EXPECT_EQ(user->DisplayName, "Administrator");
  EXPECT_EQ(user->Role, "admin");
  EXPECT_EQ(Setting("till.name"), "<unset>") << "no till name field, no till name";
}

TEST_F(AuthPagesTest, OwnPINChange) {
  auto page = Get("/pin?err=auth.error.invalid", cashier_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Shows(page, "action=\"/api/pin/change\""));
  EXPECT_TRUE(Shows(page, "PIN not recognised"));
  EXPECT_TRUE(Shows(page, "<nav")) << "in the shared layout";

  // The first case has a wrong current PIN as well as a wrong confirmation, and expects the
  // confirmation's message and no audit row, because that comparison comes first. In the third,
  // 2222 is taken since it is the manager's PIN.
  struct Case {
    std::string current, new_pin, again;
    std::string location;
    std::string audit;  // the action recorded, "" none
  } cases[] = {
      {"0000", "5555", "5556", "/pin?err=auth.error.pin_mismatch", ""},
      {"0000", "5555", "5555", "/pin?err=auth.error.invalid", "pin_change_failed"},
      {"1111", "2222", "2222", "/pin?err=users.error.pin_taken", ""},
      {"1111", "12", "12", "/pin?err=auth.error.pin_format", ""},
  };
  for (const auto& c : cases) {
    auto res = PostForm("/api/pin/change", cashier_token_,
                        {{"current_pin", c.current}, {"new_pin", c.new_pin}, {"new_pin2", c.again}});
    EXPECT_EQ(res.status, 303) << c.location;
    EXPECT_EQ(res.Header("Location"), c.location);
    if (!c.audit.empty()) {
      EXPECT_EQ(AuditRows(c.audit).size(), 1u) << c.audit;
    }
  }
  EXPECT_TRUE(Live(cashier_token_));
  EXPECT_TRUE(AuditRows("pin_changed").empty());

  // A second session for the same cashier, to show that the change ends more than the session it
  // was sent from.
  auto other = deps_.AuthSvc->Login(ctx_, "1111");
  ASSERT_TRUE(other);
  auto done = PostForm("/api/pin/change", cashier_token_, {{"current_pin", "1111"}, {"new_pin", "7531"}, {"new_pin2", "7531"}});
  EXPECT_EQ(done.Header("Location"), "/login");
  EXPECT_EQ(done.Header("Set-Cookie"), kClearedCookie);
  EXPECT_FALSE(Live(cashier_token_));
  EXPECT_FALSE(Live(other->token)) << "every session of the user ends";
  EXPECT_TRUE(deps_.AuthSvc->Login(ctx_, "7531"));
  EXPECT_EQ(AuditRows("pin_changed").size(), 1u);

  // On a till that follows a main till the change goes there first.
  Set("sync.primary_url", "https://192.0.2.1:8080");
  // No main till can be reached at that address, so the change must fail as a whole: the message
  // names the main till, and nothing may have been stored here.
  auto replica = PostForm("/api/pin/change", manager_token_, {{"current_pin", "2222"}, {"new_pin", "8642"}, {"new_pin2", "8642"}});
  EXPECT_EQ(replica.Header("Location"), "/pin?err=users.error.main_till_unreachable");
  EXPECT_TRUE(deps_.AuthSvc->Login(ctx_, "2222")) << "the old PIN still holds";
}

// An Arabic or Persian keyboard types the shop's own digits; the PIN is the
// same PIN, checked and stored in ASCII.
TEST_F(AuthPagesTest, PINsTypedInTheShopsOwnDigits) {
  auto arabic = PostForm("/api/auth/login", "", {{"pin", "\u0661\u0661\u0661\u0661"}});  // ١١١١
  ASSERT_EQ(arabic.status, 303) << arabic.body;
  EXPECT_EQ(deps_.AuthSvc->ResolveNoTouch(ctx_, SessionToken(arabic))->ID, cashier_);

  // The new PIN is typed once in Persian and once in Arabic digits. The two entries differ byte
  // for byte and match only after both have become 7531.
  auto changed = PostForm("/api/pin/change", manager_token_,
                          {{"current_pin", "\u06F2\u06F2\u06F2\u06F2"},  // ۲۲۲۲
                           {"new_pin", "\u06F7\u06F5\u06F3\u06F1"},      // ۷۵۳۱
                           {"new_pin2", "\u0667\u0665\u0663\u0661"}});   // ٧٥٣١: the same PIN
  EXPECT_EQ(changed.Header("Location"), "/login");
  auto ascii = deps_.AuthSvc->Login(ctx_, "7531");
  ASSERT_TRUE(ascii) << "the new PIN was stored in ASCII";
  EXPECT_EQ(ascii->user.ID, manager_);
  EXPECT_TRUE(AuditRows("login_failed").empty());
}

TEST_F(AuthPagesTest, OwnPINChangeOnAFullDiskSaysTheStorageFailed) {
  // Makes storing the new PIN fail as on a full disk. Reading still works, so the current PIN is
  // accepted and the error comes from the write.
  FillTheDiskFor("users");
  auto res = PostForm("/api/pin/change", cashier_token_, {{"current_pin", "1111"}, {"new_pin", "7531"}, {"new_pin2", "7531"}});
  EXPECT_EQ(res.Header("Location"), "/pin?err=common.error.storage") << "not a PIN of the wrong shape";
  EXPECT_TRUE(Live(cashier_token_));
  EXPECT_TRUE(deps_.AuthSvc->Login(ctx_, "1111")) << "the old PIN still holds";
}

TEST_F(AuthPagesTest, SessionChip) {
  auto cashier = Get("/ui/session-chip", cashier_token_);
  ASSERT_EQ(cashier.status, 200);
  // The chip shows the cashier's display name. The links that follow depend on the person's
  // rights, so this test asks for the same fragment as two users.
  EXPECT_TRUE(Shows(cashier, ">ana</span>"));
  EXPECT_TRUE(Shows(cashier, "href=\"/pin\""));
  EXPECT_TRUE(Shows(cashier, "action=\"/api/auth/logout\""));
  EXPECT_FALSE(Shows(cashier, "href=\"/users\""));
  EXPECT_FALSE(Shows(cashier, "href=\"/my-display\""));
  // The chip is a fragment placed into another page, so it must not bring a document of its own.
  EXPECT_FALSE(Shows(cashier, "<html"));

  // The handler passes the template whether the person is a manager and whether they hold the
  // personal_display permission; the three links missing or unchecked for the cashier must all
  // appear here.
  auto manager = Get("/ui/session-chip", manager_token_);
  EXPECT_TRUE(Shows(manager, "href=\"/users\""));
  EXPECT_TRUE(Shows(manager, "href=\"/promotions\""));
  EXPECT_TRUE(Shows(manager, "href=\"/my-display\""));
}

}  // namespace
}  // namespace cv::pages::staff
