// The self-order entry: table sessions opened by a table's guest token, the
// busy screens, the limit on new sessions, the kiosk-device rule for devices
// other than the till's own screen, and the guest's language.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "internal/auth/middleware.h"
#include "internal/clock/clock.h"
#include "internal/pages/selforder/kiosk_devices.h"
#include "internal/pages/selforderscreens/self_order.h"
#include "internal/pages/selforderscreens/self_order_fixture_test.h"
#include "internal/tilegrid/sell_screen_cache.h"
#include "platform/http/http.h"

namespace cv::pages::selforderscreens {
namespace {

using pages::testing::ShownText;
using testing::SelfOrderTest;

TEST_F(SelfOrderTest, ATablesGuestTokenOpensASessionOfItsOwn) {
  // The pinned clock moves only through Advance, so the busy windows below are tested to the
  // second, however long the requests take.
  clock::ScopedPin pin(clock::Now());
  GuestTable t = Table("Window 1");

  auto first = Guest("GET", "/self-order?table=" + t.token);
  ASSERT_EQ(first.status, 200);
  const std::string phone = NewSession(first);
  // NewSession matches the whole cookie, attributes included, and gives an empty string for
  // anything else. A changed cookie therefore stops the test here, before an empty token can reach
  // the lookups below.
  ASSERT_EQ(phone.size(), 32u) << first.headers;
  EXPECT_NE(ShownText(first.body).find("Tap to start your order"), std::string::npos);
  auto basket = sale_services_.SelfOrderSessions->Get(phone);
  ASSERT_TRUE(basket);
  EXPECT_EQ(basket->TableID(), t.id);

  auto again = Guest("GET", "/self-order?table=" + t.token, phone);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(SetCookies(again).empty()) << "the same phone keeps its session";
  // The comparison is of pointers: opening the table again must lead to the very same basket
  // object, not an equal copy that would lose later changes.
  EXPECT_EQ(sale_services_.SelfOrderSessions->Get(phone), basket);

  // Another phone: the table is busy while the first phone was seen within
  // 90 s with an empty basket, 10 minutes with lines in it.
  pin.Advance(std::chrono::seconds(90));
  // At exactly 90 s the table is still held, so the limit itself belongs to the busy window.
  auto busy = Guest("GET", "/self-order?table=" + t.token);
  EXPECT_NE(busy.body.find("data-testid=\"selforder-busy\""), std::string::npos);
  EXPECT_NE(ShownText(busy.body).find("This table is already ordering"), std::string::npos);
  EXPECT_TRUE(SetCookies(busy).empty());
  pin.Advance(std::chrono::seconds(1));
  // Only that the guest was active a moment later matters.
  (void)Guest("POST", "/api/self-order/scan", phone, {{"code", "BUN"}});
  // Nine minutes after the scan is far past the 90 s an empty basket gets, so only the line in the
  // basket can explain that the table is still busy.
  pin.Advance(std::chrono::minutes(9));
  EXPECT_NE(Guest("GET", "/self-order?table=" + t.token).body.find("selforder-busy"), std::string::npos)
      << "a basket with lines holds its table longer";
  // The scan is now 10 minutes and 1 second old, just past the longer window, and a new phone may
  // take the table over although the first basket still holds its bun.
  pin.Advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  auto second = Guest("GET", "/self-order?table=" + t.token);
  const std::string other = NewSession(second);
  ASSERT_FALSE(other.empty());
  EXPECT_NE(other, phone);
  EXPECT_EQ(sale_services_.SelfOrderSessions->Len(), 2u) << "the first phone's session stays until the sweep";

  // Nothing but an enabled table's token makes a session.
  GuestTable off = Table("Closed");
  // The table is disabled after its token was read, so the token is a real one and only the
  // table's state makes it useless.
  ASSERT_TRUE(tables::TablesRepo().SetTableEnabled(ctx_, fx_->db(), off.id, false));
  // The four queries are a table's id in place of its token, a disabled table's token, an unknown
  // word and a single space. Each still gets a page with status 200, so the missing cookie and the
  // unchanged count of sessions are what show that nothing was opened.
  for (const std::string& query : std::vector<std::string>{"?table=" + t.id, "?table=" + off.token, "?table=nope", "?table=%20"}) {
    SCOPED_TRACE(query);
    auto res = Guest("GET", "/self-order" + query);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(NewSession(res).empty());
    EXPECT_EQ(sale_services_.SelfOrderSessions->Len(), 2u);
  }
}

TEST_F(SelfOrderTest, TheTwentyFirstNewSessionOfAMinuteFindsTheTillBusy) {
  clock::ScopedPin pin(clock::Now());
  GuestTable t = Table("Bar");
  // This request is the first of the twenty attempts allowed. With the nineteen below the
  // allowance is used up, which makes the one after the loop the twenty-first.
  const std::string phone = NewSession(Guest("GET", "/self-order?table=" + t.token));
  ASSERT_FALSE(phone.empty());
  // Nineteen more phones at the busy table count as attempts too.
  for (int i = 0; i < 19; ++i) {
    // Each of these passes the limiter and is turned away by the table itself, so an attempt is
    // spent even when no session comes of it.
    EXPECT_NE(Guest("GET", "/self-order?table=" + t.token).body.find("This table is already ordering"),
              std::string::npos);
  }
  // The text changes from the table's to the till's, because the limiter is asked before the table
  // is looked at.
  auto refused = Guest("GET", "/self-order?table=" + t.token);
  EXPECT_NE(ShownText(refused.body).find("Ordering is busy right now"), std::string::npos);
  EXPECT_TRUE(SetCookies(refused).empty());
  // The limiter is asked only when a request has no live session, so a guest who is already
  // ordering can reload the page while newcomers are refused.
  auto own = Guest("GET", "/self-order?table=" + t.token, phone);
  EXPECT_NE(ShownText(own.body).find("Tap to start your order"), std::string::npos)
      << "a phone that has its session is never counted";
  // After 61 s new attempts are let through again, but the first phone was seen less than 90 s
  // ago. The table's own busy answer is therefore the proof that the request got past the limiter.
  pin.Advance(std::chrono::seconds(61));
  EXPECT_NE(Guest("GET", "/self-order?table=" + t.token).body.find("This table is already ordering"),
            std::string::npos);
}

// The rule of which basket a request acts on, for requests from a device on
// the shop's network (192.0.2.10) rather than the till's own screen.
class KioskDeviceTest : public SelfOrderTest {
 protected:
  // The answer as a client would get it.
  struct recorder {
    int status() const { return resp.Status; }
    // An answer without a body has a null pointer here and reads as empty text.
    std::string body() const { return resp.Body ? *resp.Body : std::string(); }
    tilegrid::CachedResponse resp;
  };

  // Hands a request straight to the router with a chosen peer address. A request over the test's
  // own connection would come from loopback and count as the till's screen, which would hide the
  // rule under test. The cookies go in one header, separated by "; ".
  recorder From(const std::string& remote, const std::string& target, const std::string& cookies = "") {
    http::Request::Parts parts{.method = "GET", .target = target, .remote_addr = remote + ":50123"};
    parts.header.Set("Host", "till.local:8080");
    if (!cookies.empty()) parts.header.Set("Cookie", cookies);
    auto r = http::Request::FromParts(std::move(parts), nullptr, nullptr);
    EXPECT_TRUE(r);
    tilegrid::bufferedResponse w;
    if (r) router_.ServeHTTP(w, **r);
    return {w.Finish()};
  }
  // The device key set by an answer, or an empty string when there is none or its attributes
  // differ. The lifetime may be any number, but the cookie must have one.
  std::string KioskKey(const recorder& w) {
    static const std::regex set(R"(^cv_kiosk_device=([0-9a-f]{32}); Path=/; Max-Age=\d+; HttpOnly; SameSite=Strict$)");
    for (const std::string& c : w.resp.Header.Values("Set-Cookie")) {
      std::smatch m;
      if (std::regex_match(c, m, set)) return m[1];
    }
    return "";
  }
  static constexpr const char* kPhone = "192.0.2.10";
};

TEST_F(KioskDeviceTest, OnlyKioskDevicesShareTheKioskBasket) {
  // The bun goes into the kiosk basket directly, so an answer that shows it can only have been
  // drawn from that basket.
  ASSERT_TRUE(deps_.KioskEngine->ScanQtyWithResult("BUN", 1).Found);
  auto cart = [&](const std::string& cookies) { return From(kPhone, "/api/self-order/cart", cookies); };

  auto stranger = cart("");
  EXPECT_EQ(stranger.status(), 403);
  EXPECT_EQ(stranger.body(), "Scan the code on your table to order\n");
  auto entry = From(kPhone, "/self-order");
  EXPECT_NE(entry.body().find("data-testid=\"selforder-scan-table\""), std::string::npos);
  EXPECT_EQ(entry.body().find("selforder-exit"), std::string::npos) << "no way to the staff sign-in from a phone";
  EXPECT_EQ(From(kPhone, "/self-order/shop").body().find("selforder-grid"), std::string::npos);

  // A cashier signed in there makes nothing; a manager who may change settings makes it a kiosk.
  EXPECT_TRUE(KioskKey(From(kPhone, "/self-order", "cv_session=" + cashier_token_)).empty());
  auto enrolled = From(kPhone, "/self-order", "cv_session=" + manager_token_);
  const std::string key = KioskKey(enrolled);
  ASSERT_EQ(key.size(), 32u);
  EXPECT_NE(enrolled.body().find("data-testid=\"selforder-start\""), std::string::npos);
  const std::string stored = Text("SELECT value FROM settings WHERE key = 'kiosk.devices'");
  EXPECT_EQ(stored.find(key), std::string::npos) << "only the key's digest is kept";
  EXPECT_EQ(stored.size(), 2 + 66u) << stored;

  // The key alone is enough from here on: this request carries no staff session.
  auto kiosk = cart("cv_kiosk_device=" + key);
  EXPECT_EQ(kiosk.status(), 200);
  EXPECT_NE(kiosk.body().find("Bun"), std::string::npos) << "the kiosk basket";
  // A key of the right length that was never enrolled is refused like a request without one.
  EXPECT_EQ(cart("cv_kiosk_device=" + std::string(32, '0')).status(), 403);

  // A phone whose table session ended is told so, on a kiosk device too.
  auto ended = cart("cv_kiosk_device=" + key + "; cv_self_order_session=" + std::string(32, 'a'));
  EXPECT_EQ(ended.status(), 403);
  EXPECT_EQ(ended.body(), "Your table's order has ended\n");
  auto ended_entry = From(kPhone, "/self-order", "cv_self_order_session=" + std::string(32, 'a'));
  EXPECT_NE(ended_entry.body().find("data-testid=\"selforder-session-ended\""), std::string::npos);
  // The entry page also removes the dead cookie. While the browser kept it, its requests would go
  // on being answered as an ended session.
  EXPECT_EQ(ended_entry.resp.Header.Get("Set-Cookie"), "cv_self_order_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  // The till keeps 16 devices; the oldest goes first.
  std::vector<std::string> keys{key};
  // None of these requests sends a device cookie, so each one enrols a new device. With the first
  // key that makes 17 for 16 places, and only the first is dropped.
  for (int i = 0; i < 16; ++i) keys.push_back(KioskKey(From(kPhone, "/self-order", "cv_session=" + manager_token_)));
  EXPECT_EQ(selforder::kioskDeviceCount(ctx_, deps_), selforder::kMaxKioskDevices);
  EXPECT_EQ(cart("cv_kiosk_device=" + keys.front()).status(), 403);
  EXPECT_EQ(cart("cv_kiosk_device=" + keys.back()).status(), 200);
  ASSERT_TRUE(selforder::forgetKioskDevices(ctx_, deps_));
  EXPECT_EQ(cart("cv_kiosk_device=" + keys.back()).status(), 403);
  // The loopback address is accepted before any key is looked up, so emptying the list cannot lock
  // out the till's own screen.
  EXPECT_EQ(From("127.0.0.1", "/api/self-order/cart").status(), 200) << "the till's own screen stays a kiosk";
}

TEST_F(SelfOrderTest, TheGuestsLanguageAndTheKiosksNewVisit) {
  auto lang = [&](std::string code) { return Get("/self-order/language?code=" + code, ""); };
  struct Case {
    std::string code;
    std::string location;
    std::string cookie;  // "" for none set
  } cases[] = {
      {"xx", "/self-order", ""},
      {"", "/self-order", ""},
      {"ar", "/self-order/shop", "cv_self_order_lang=ar; Path=/; HttpOnly; SameSite=Lax"},
      {"en", "/self-order/shop", "cv_self_order_lang=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto res = lang(c.code);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.Header("Location"), c.location);
    EXPECT_EQ(res.Header("Set-Cookie"), c.cookie);
  }

  // Opening the entry changes nothing: the next customer sees the shop's
  // language, the last one's basket stays until the new visit starts.
  ASSERT_TRUE(deps_.KioskEngine->ScanQtyWithResult("BUN", 1).Found);
  // The cookie stands for the last customer's choice, which the kiosk's entry must not take over.
  auto entry = Get("/self-order", "", {"Cookie: cv_self_order_lang=ar"});
  EXPECT_NE(entry.body.find("<html lang=\"en\" dir=\"ltr\">"), std::string::npos);
  EXPECT_TRUE(SetCookies(entry).empty());
  EXPECT_EQ(KioskLines().size(), 1u);
  EXPECT_NE(entry.body.find("data-testid=\"selforder-language-ar\""), std::string::npos);
  EXPECT_NE(entry.body.find("aria-current=\"true\" data-testid=\"selforder-language-en\""), std::string::npos);
  EXPECT_NE(entry.body.find("data-idle-reset=\"60\""), std::string::npos);

  // The code is checked before the basket is emptied, so a bad one costs the customer nothing.
  auto refused = PostForm("/self-order/start", "", {{"code", "xx"}}, {"Cookie: cv_self_order_lang=ar"});
  EXPECT_EQ(refused.Header("Location"), "/self-order");
  EXPECT_EQ(KioskLines().size(), 1u) << "an unknown language starts nothing";
  // A start without a code is a visit in the shop's own language: it empties the basket and
  // removes the last customer's choice.
  auto start = PostForm("/self-order/start", "", {}, {"Cookie: cv_self_order_lang=ar"});
  EXPECT_EQ(start.status, 303);
  EXPECT_EQ(start.Header("Location"), "/self-order/shop");
  EXPECT_EQ(start.Header("Set-Cookie"), "cv_self_order_lang=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_TRUE(KioskLines().empty());
  // The start above emptied the basket, so it needs a new line for the next check to mean
  // anything.
  ASSERT_TRUE(deps_.KioskEngine->ScanQtyWithResult("BUN", 1).Found);
  auto in_turkish = PostForm("/self-order/start", "", {{"code", "tr"}});
  EXPECT_EQ(in_turkish.Header("Set-Cookie"), "cv_self_order_lang=tr; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_TRUE(KioskLines().empty());
  // Unlike the entry, the shop page follows the guest's cookie.
  auto shop = Get("/self-order/shop", "", {"Cookie: cv_self_order_lang=tr"});
  EXPECT_NE(shop.body.find("<html lang=\"tr\""), std::string::npos);

  // A table's guest keeps the basket and the language a new start would clear.
  GuestTable t = Table("Terrace");
  const std::string phone = NewSession(Guest("GET", "/self-order?table=" + t.token));
  // This bun goes into the table session's basket; the kiosk's stays empty.
  ASSERT_TRUE(sale_services_.SelfOrderSessions->Get(phone)->ScanQtyWithResult("BUN", 1).Found);
  auto table_start = PostForm("/self-order/start", "", {}, {SessionCookie(phone) + "; cv_self_order_lang=ar"});
  EXPECT_EQ(table_start.Header("Location"), "/self-order/shop");
  EXPECT_TRUE(SetCookies(table_start).empty());
  EXPECT_EQ(sale_services_.SelfOrderSessions->Get(phone)->Lines().size(), 1u);
  // The cookie that the kiosk's entry ignored counts for a table's guest, and the page carries no
  // idle reset.
  auto table_entry = Get("/self-order", "", {SessionCookie(phone) + "; cv_self_order_lang=ar"});
  EXPECT_NE(table_entry.body.find("<html lang=\"ar\" dir=\"rtl\">"), std::string::npos);
  EXPECT_EQ(table_entry.body.find("data-idle-reset"), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::selforderscreens
