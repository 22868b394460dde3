// The held sales routes, the new-sale reset and the table route on the real
// server, with a pinned clock.

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include <nlohmann/json.hpp>

#include "internal/heldsales/held_sales_repo.h"
#include "internal/l10n/currency.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pages/salescreen/pos_fixture_test.h"
#include "internal/pages/signing/scripted_signer_test.h"
#include "internal/pages/checkout/sale_events.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/basket_keeper.h"
#include "internal/pos/sales.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/settings/store.h"
#include "internal/tables/tables_repo.h"
#include "tests/support/times.h"
#include "tests/support/eventually.h"

namespace cv::pages::salescreen {
namespace {

using testing::POSAPITest;

using testsupport::At;

// HH:MM(:SS) of the pinned instant on the till's own clock.
std::string LocalClock(bool seconds) {
  // The instant is read once and used for both the offset and the time. The labels a till makes
  // carry its local time, so the expected text is built with the offset of the machine that runs
  // the test.
  Time now = clock::Now();
  CivilTime c = Civil(now, LocalOffsetSeconds(now));
  return seconds ? fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second)
                 : fmt::format("{:02}:{:02}", c.hour, c.minute);
}

// Drives the routes through the real server, then checks the result on three sides: the answer,
// the rows in the store and the engine's basket. The basket and the store persist across the
// requests of one test, so the order of the requests matters.
class HoldAPITest : public POSAPITest {
 protected:
  // Reads the store directly, oldest park first, so the checks do not depend on how the strip
  // draws the list.
  std::vector<heldsales::HeldSale> Held() { return heldsales::HeldSalesRepo().List(ctx_, fx_->db()).value(); }
  // A failed assertion in a helper returns from the helper only. The test is marked as failed but
  // goes on with the basket as it is.
  void Scan(std::string code) { ASSERT_EQ(Post("/api/pos/scan", cashier_token_, {{"code", code}}).status, 200); }
  std::string Table(std::string label) {
    return tables::TablesRepo().CreateTable(ctx_, fx_->db(), label, "Hall", 4, "rect", 100, 100).value();
  }
  // A query that fails gives -1, which cannot be mistaken for a count of 0.
  int64_t Count(std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }

  // Time stands still until a test advances it. The id of a new park is made from the clock, so
  // two new parks within one test need an advance between them or they would share an id.
  clock::ScopedPin pin_{At("2026-06-01T14:05:09Z")};
};

// The steps run in order on one basket and one store, and each starts from what the step before
// left behind. Moving or removing one changes the labels and line counts expected of those after
// it.
TEST_F(HoldAPITest, HoldAndResumeAnswers) {
  // The cut falls between the two "é", which take two bytes each in UTF-8. The text has 63 + 2 + 5
  // = 70 characters in 72 bytes, and 64 characters end at byte 65. A cut at 64 bytes would split
  // the first "é".
  const std::string long_label = std::string(63, 'a') + "éé" + std::string(5, 'z');  // 70 characters
  struct Step {
    std::string name;
    // Runs just before the request to prepare the basket. It may be null when the step needs no
    // preparation.
    std::function<void()> before;
    std::string path;
    std::vector<std::pair<std::string, std::string>> form;
    std::string toast;
    bool trigger;
    std::vector<std::string> held_labels;  // after the step, oldest first
    size_t basket_lines;
  };
  // Ids and clock labels are unknown while the table is built, so it uses marks that begin with
  // "@". They are replaced when the step runs, and this one is filled in by the step that resumes
  // it.
  std::string first_id;
  const std::string L = std::string(63, 'a') + "é";
  const std::vector<Step> steps = {
      {"an empty basket is not held", nullptr, "/api/pos/hold", {}, "Nothing to hold — the basket is empty", false, {}, 0},
      {"a typed label is cut at 64 characters, never mid-character", [&] { Scan("COF"); }, "/api/pos/hold",
       {{"label", "  " + long_label + "  "}}, "Sale held — you can serve the next customer", true, {L}, 0},
      {"without a label the customer's name", [&] { Scan("MILK"); deps_.Engine->SetCustomer("c1", " Dana "); },
       "/api/pos/hold", {{"label", "   "}}, "Sale held", true, {L, "Dana"}, 0},
      {"an unknown id", nullptr, "/api/pos/resume", {{"id", "hold-nope"}}, "Held sale not found", false, {L, "Dana"}, 0},
      {"an empty id", nullptr, "/api/pos/resume", {{"id", " "}}, "Held sale not found", false, {L, "Dana"}, 0},
      {"resuming into an empty basket", [&] { first_id = Held().front().ID; }, "/api/pos/resume",
       {{"id", "@first"}}, "Sale resumed", true, {"Dana"}, 1},
      {"the new-sale button puts the resumed order back", nullptr, "/api/pos/reset", {}, "is back on hold", true,
       {L, "Dana"}, 0},
      {"resuming while a new sale is in progress parks it first", [&] { Scan("COF"); }, "/api/pos/resume",
       {{"id", "@dana"}}, "Previous sale held — order resumed", true, {L, "@auto"}, 1},
      {"the resumed order back again", nullptr, "/api/pos/reset", {}, "Dana is back on hold", true,
       {L, "Dana", "@auto"}, 0},
      {"a cashier's park without a label or customer: the time", [&] { Scan("COF"); }, "/api/pos/hold", {},
       "Sale held", true, {L, "Dana", "@auto", "@clock"}, 0},
  };
  std::string dana_id, auto_label;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Gives each fresh park its own id and creation time, which also fixes the order of the held
    // list.
    pin_.Advance(std::chrono::seconds(1));
    if (s.before) s.before();
    // Taken after the advance, so it names the second in which the request will park the sale. It
    // is kept for the later steps, which still see this label after the clock has moved on.
    if (s.name.starts_with("resuming while")) auto_label = "Auto-held " + LocalClock(true);
    std::vector<std::string> want = s.held_labels;
    for (auto& l : want) {
      if (l == "@auto") l = auto_label;
      // A cashier's own park is labelled with hours and minutes only, while the automatic park of
      // a resume also carries the seconds.
      if (l == "@clock") l = LocalClock(false);
    }
    // The marks are replaced in a copy, after the preparation has run, because one preparation is
    // what sets first_id.
    auto form = s.form;
    for (auto& [k, v] : form) {
      if (v == "@first") v = first_id;
      if (v == "@dana") v = dana_id;
    }
    auto res = Post(s.path, cashier_token_, form);
    EXPECT_EQ(res.status, 200);
    // The expected toast is a part of the page, so "Sale held" also matches the longer sentence
    // that begins with it.
    EXPECT_NE(res.body.find(s.toast), std::string::npos) << res.body.substr(0, 600);
    // A missing header reads as empty, so the steps that change nothing are checked for sending no
    // event.
    EXPECT_EQ(res.Header("HX-Trigger"), s.trigger ? "held-changed" : "");
    std::vector<std::string> labels;
    for (const auto& h : Held()) {
      labels.push_back(h.Label);
      // Noted after each step in which the order is on the list, ready for the step that resumes
      // it by id.
      if (h.Label == "Dana") dana_id = h.ID;
    }
    EXPECT_EQ(labels, want);
    EXPECT_EQ(deps_.Engine->Lines().size(), s.basket_lines);
  }
  // The route is registered for POST only, so a plain link cannot park a sale.
  EXPECT_EQ(Get("/api/pos/hold?label=x", cashier_token_).status, 405);
}

// A label the till made (an automatic park, a sale parked when its cashier
// locked the till, a guest's order waiting at the counter) is said in the
// language of whoever looks at the strip, wherever it was made; one a person
// typed stays as typed.
TEST_F(HoldAPITest, ALabelTheTillMadeIsSaidInTheScreensLanguage) {
  struct Case {
    std::string stored;  // as the till that parked it wrote it
    std::string lang;
    std::string shown;
  } cases[] = {
      {"Auto-held 14:05:09", "ar", "تعليق تلقائي ⁨١٤:٠٥:٠٩⁩"},
      {"Auto-held 14:05:09", "tr", "Otomatik bekletildi 14:05:09"},
      {"تعليق تلقائي ⁨14:05:09⁩", "en", "Auto-held 14:05:09"},
      {"نگه‌داری خودکار ⁨۱۴:۰۵:۰۹⁩", "en", "Auto-held 14:05:09"},
      {"Auto-held 14:05:09", "en", "Auto-held 14:05:09"},
      {"Auto-held soon", "ar", "Auto-held soon"},
      {"Mrs Patel", "ar", "Mrs Patel"},
      {"Sam, locked at 00:25", "ar", "⁨Sam⁩، قُفلت عند ⁨٠٠:٢٥⁩"},
      {"Sam, locked at 00:25", "fa", "⁨Sam⁩، قفل‌شده در ⁨۰۰:۲۵⁩"},
      {"Sam, locked at 00:25", "tr", "Sam, kilitlendi: 00:25"},
      {"⁨Sam⁩، قُفلت عند ⁨00:25⁩", "en", "Sam, locked at 00:25"},
      {"Sam, kilitlendi: 09:10", "ar", "⁨Sam⁩، قُفلت عند ⁨٠٩:١٠⁩"},
      {"Lee, Sam, locked at 09:10", "tr", "Lee, Sam, kilitlendi: 09:10"},
      {"Sam, locked at noon", "ar", "Sam, locked at noon"},
      {"C-2 · Eat in", "ar", "C-2 · في المكان"},
      {"C-2 · Eat in", "fa", "C-2 · سرو در محل"},
      {"C-7~12 · Takeaway", "tr", "C-7~12 · Paket"},
      {"C-3 · مختلط: في المكان وسفري", "en", "C-3 · Mixed: eat in and takeaway"},
      {"Bob · Takeaway", "ar", "Bob · Takeaway"},
      // The sale a till stopped with, parked at its next start.
      {"Sam, open at 14:05 when the till stopped", "ar", "⁨Sam⁩، مفتوح عند ⁨١٤:٠٥⁩ حين توقّفت نقطة البيع"},
      {"Open at 14:05 when the till stopped", "tr", "Kasa durduğunda açıktı: 14:05"},
      {"Sam, kasa durduğunda açıktı: 14:05", "en", "Sam, open at 14:05 when the till stopped"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " in " + c.lang);
    const std::string id = "hold-" + std::to_string(++n);
    // Written straight to the store, because the label has to look as if a till set to another
    // language had parked the sale.
    ASSERT_TRUE(heldsales::HeldSalesRepo().Upsert(ctx_, fx_->db(),
                                                  {.ID = id, .Label = c.stored, .TotalMinor = 100, .LineCount = 1,
                                                   .Payload = R"({"lines":[{"sku":"COF","qty":1}],"total":100})"}));
    // The language is chosen per request by the query, so one server shows each stored label in
    // several languages.
    auto strip = Get("/ui/held?lang=" + c.lang, cashier_token_);
    // The search includes the tags around the label, so a label that is only partly translated
    // does not match.
    EXPECT_NE(strip.body.find("<bdi class=\"held-label\">" + tmpl::HTMLEscapeString(c.shown) + "</bdi>"),
              std::string::npos)
        << strip.body;
    // Several cases expect the same text. A row left behind could satisfy a later case, so each
    // strip is drawn with one held sale.
    ASSERT_TRUE(heldsales::HeldSalesRepo().Delete(ctx_, fx_->db(), id));
  }
}

// A resumed order remembers where it came from. Parking it again writes the same id and the first
// creation time, whatever was added to the basket in between.
TEST_F(HoldAPITest, AResumedOrderParksUnderItsOwnIdAndAge) {
  Scan("COF");
  ASSERT_EQ(Post("/api/pos/hold", cashier_token_, {{"label", "Window"}}).status, 200);
  heldsales::HeldSale first = Held().at(0);
  // The store keeps the time in UTC, with a space and no zone. The pinned 14:05:09Z therefore
  // reads the same here on a machine in any time zone.
  EXPECT_EQ(first.CreatedAt, "2026-06-01 14:05:09");
  EXPECT_EQ(first.ID, fmt::format("hold-{}", clock::Now().time_since_epoch().count()));

  struct Step {
    // An empty label keeps the one the order was parked with. A typed one replaces it.
    std::string label, want_label;
  } steps[] = {{"", "Window"}, {"Window seat", "Window seat"}};
  for (const auto& s : steps) {
    // Without this the age check would prove nothing: a park that wrongly took the present time
    // would read 14:15:09 after the first advance.
    pin_.Advance(std::chrono::minutes(10));
    ASSERT_EQ(Post("/api/pos/resume", cashier_token_, {{"id", first.ID}}).status, 200);
    Scan("MILK");
    ASSERT_EQ(Post("/api/pos/hold", cashier_token_, {{"label", s.label}}).status, 200);
    auto held = Held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].ID, first.ID);
    EXPECT_EQ(held[0].CreatedAt, first.CreatedAt) << "the age of the first park";
    EXPECT_EQ(held[0].Label, s.want_label);
  }
  // Three scans make two lines. The coffee is one, and the milk scanned in each of the two rounds
  // is joined on the other.
  EXPECT_EQ(Held()[0].LineCount, 2);

  // The new-sale button puts a resumed order back on hold rather than clearing it.
  ASSERT_EQ(Post("/api/pos/resume", cashier_token_, {{"id", first.ID}}).status, 200);
  auto reset = Post("/api/pos/reset", cashier_token_, {});
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.Header("HX-Trigger"), "held-changed");
  EXPECT_NE(reset.body.find("Window seat is back on hold"), std::string::npos);
  EXPECT_EQ(Held().size(), 1u);
  EXPECT_TRUE(deps_.Engine->Lines().empty());
  // The order went back to the held list, so there is no record of a cleared basket.
  EXPECT_EQ(Count("SELECT count(*) FROM cleared_baskets"), 0);
}

// The signer hears of a parked order once, when it is first parked; the sale
// that completes it names the order, and a cancel names the transaction the
// order's start opened.
TEST_F(HoldAPITest, TheSignerFollowsAParkedOrder) {
  auto signer = std::make_shared<testing::ScriptedSigner>();
  // The answer names a transaction and a revision. The cancel at the end of the test has to repeat
  // both.
  signer->On("fiscal.order.start", {.answer = R"({"status":"acknowledged","tx_id":"tx-o1","tx_revision":3})"});
  signer->On("fiscal.order.cancel", {.answer = "{}"});
  signer->On("fiscal.sign.start", {});
  signer->On("fiscal.sign.ask", {.answer = R"({"status":"approved"})"});
  signer->OfflineWhenDeclared("known-offline: the operator switched the till offline");
  sale_services_.Signer = signer;
  // Keeps the stock count out of the way, so the tender below does not depend on how much coffee
  // there is.
  deps_.State.AllowNegativeInventory = true;
  // The signer is told in background work, so its calls can be counted only once that work has
  // finished. The time limit turns a hang into a failure.
  auto wait = [&] { ASSERT_TRUE(deps_.AsyncWork.WaitFor(testsupport::kHangLimit)); };

  Scan("COF");
  ASSERT_EQ(Post("/api/pos/hold", cashier_token_, {{"label", "Window"}}).status, 200);
  wait();
  ASSERT_EQ(Held().size(), 1u);
  const std::string order = Held()[0].ID;
  auto starts = signer->Calls("fiscal.order.start");
  ASSERT_EQ(starts.size(), 1u);
  auto start = nlohmann::json::parse(starts[0].payload);
  EXPECT_EQ(start["order_id"], order);
  EXPECT_EQ(start["order_kind"], "held");
  // The transaction that the signer answered is stored with the order's start, which is where a
  // later cancel can find it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fiscal_order_starts WHERE tx_id = 'tx-o1' AND order_kind = 'held'"), 1);

  // Resumed and parked again it is the same order: no second start.
  ASSERT_EQ(Post("/api/pos/resume", cashier_token_, {{"id", order}}).status, 200);
  // No label is typed, so the order keeps its own, and the signer must not take this park for a
  // new order.
  ASSERT_EQ(Post("/api/pos/hold", cashier_token_, {}).status, 200);
  wait();
  // Still the one call from the first park.
  EXPECT_EQ(signer->Calls("fiscal.order.start").size(), 1u);

  // Paid: both the sale's start and its ask name the order.
  ASSERT_EQ(Post("/api/pos/resume", cashier_token_, {{"id", order}}).status, 200);
  // The tender is sent as JSON with its own headers, unlike the form posts of the other steps.
  auto paid = client_.Do("POST", URL("/api/pos/tender"), "{}",
                         {Cookie(cashier_token_), "Content-Type: application/json", "HX-Request: true"});
  ASSERT_EQ(paid.status, 200) << paid.body;
  ASSERT_EQ(Count("SELECT COUNT(*) FROM sales"), 1) << paid.body;
  wait();
  for (std::string_view event : {"fiscal.sign.start", "fiscal.sign.ask"}) {
    auto calls = signer->Calls(event);
    ASSERT_EQ(calls.size(), 1u) << event;
    // A payload without the field reads as an empty string here, so the check fails with a clear
    // difference instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(calls[0].payload).value("order_id", ""), order) << event;
  }

  // An order parked while the operator says the till is offline is not
  // announced; a cancel of it names no transaction, a cancel of a started one does.
  pin_.Advance(std::chrono::seconds(1));  // a new order gets a new id
  Scan("COF");
  ASSERT_EQ(Post("/api/pos/hold", cashier_token_, {{"label", "Offline"}, {"offline", "1"}}).status, 200);
  pin_.Advance(std::chrono::seconds(1));
  Scan("MILK");
  ASSERT_EQ(Post("/api/pos/hold", cashier_token_, {{"label", "Bar"}}).status, 200);
  wait();
  // Two starts in all: the first order of the test and the one labelled "Bar". The order parked
  // with the offline flag added none.
  ASSERT_EQ(signer->Calls("fiscal.order.start").size(), 2u);
  ASSERT_EQ(Held().size(), 2u);
  // Both orders are cancelled with the same steps, so the only difference expected in the signer's
  // call is whether a transaction is named.
  for (const auto& h : Held()) {
    SCOPED_TRACE(h.Label);
    auto res = PostForm("/api/pos/held/cancel", manager_token_, {{"id", h.ID}},
                        {"HX-Request: true", "Origin: " + Origin()});
    ASSERT_EQ(res.status, 200) << res.body;
    wait();
    auto cancels = signer->Calls("fiscal.order.cancel");
    ASSERT_FALSE(cancels.empty());
    // The newest call belongs to the order just cancelled, because the background work is waited
    // for after each cancel.
    auto cancel = nlohmann::json::parse(cancels.back().payload);
    EXPECT_EQ(cancel["order_id"], h.ID);
    EXPECT_TRUE(cancel.contains("cancelled_at"));
    // Compares two truths: the field has to be present for "Bar" and absent for the other order.
    EXPECT_EQ(cancel.contains("tx_id"), h.Label == "Bar") << cancel;
    if (h.Label == "Bar") {
      EXPECT_EQ(cancel["tx_revision"], 3);
    }
  }
  EXPECT_EQ(signer->Calls("fiscal.order.cancel").size(), 2u);
}

// An order resumed from this till's copy because the main till did not
// answer is still on the main till's list when it is sold: the sale notes it
// for the push to take off there. A till alone, whose resume took the order
// for good, notes nothing.
TEST_F(HoldAPITest, AnOrderSoldWhileTheMainTillIsAwayIsNotedForIt) {
  deps_.State.AllowNegativeInventory = true;
  // The sync settings are kept in this store. Setting or emptying the address in the loop switches
  // the same till between following a main till and standing alone.
  deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  const struct {
    const char* name;
    bool follows_main;
    int64_t noted;
  } cases[] = {{"a till alone", false, 0}, {"a till whose main till is away", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address is a local port where no main till answers. The claim then falls back on this
    // till's own copy, the situation under test.
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", c.follows_main ? "http://127.0.0.1:1" : ""));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", c.follows_main ? "bearer-1" : ""));
    // The orders of the two cases need different ids, as the last check of each looks the note up
    // by id.
    pin_.Advance(std::chrono::seconds(1));
    Scan("COF");
    ASSERT_EQ(Post("/api/pos/hold", cashier_token_, {{"label", c.name}}).status, 200);
    ASSERT_EQ(Held().size(), 1u);
    const std::string order = Held()[0].ID;
    // As parked while the main till answered.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE held_sales SET primary_synced = 1"));
    ASSERT_EQ(Post("/api/pos/resume", cashier_token_, {{"id", order}}).status, 200);
    // The basket has to know which held order it came from. Without that link, the sale could not
    // be noted for the main till.
    ASSERT_EQ(deps_.Engine->HeldOrigin().ID, order);
    auto paid = client_.Do("POST", URL("/api/pos/tender"), "{}",
                           {Cookie(cashier_token_), "Content-Type: application/json", "HX-Request: true"});
    ASSERT_EQ(paid.status, 200) << paid.body;
    // 0 for the till alone and 1 for the one that took its order from the copy.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM held_sales_sold_apart WHERE id = '" + order + "'"), c.noted);
  }
  // Both orders were sold. The absence of a main till does not stop a payment.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 2);
}

// Works through one growing store: an unreadable order, a copy of the order in the basket, then
// writes that fail. The counts of 1, 2 and 3 held sales follow from that sequence.
TEST_F(HoldAPITest, FailedParksAndResumesLoseNothing) {
  // A payload that does not decode is given back.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO held_sales (id, label, payload) VALUES ('hold-bad', 'Bad', '{oops')"));
  auto bad = Post("/api/pos/resume", cashier_token_, {{"id", "hold-bad"}});
  EXPECT_NE(bad.body.find("Could not hold the sale"), std::string::npos);
  // The unreadable order stays on the list, where it can still be seen.
  EXPECT_EQ(Held().size(), 1u);

  // The held sale already in the basket: nothing changes.
  Scan("COF");
  ASSERT_EQ(Post("/api/pos/hold", cashier_token_, {}).status, 200);
  std::string id;
  for (const auto& h : Held()) {
    // The parked sale has a label made from the time, so its id is found by leaving out the other
    // row.
    if (h.ID != "hold-bad") id = h.ID;
  }
  ASSERT_EQ(Post("/api/pos/resume", cashier_token_, {{"id", id}}).status, 200);
  // The resume took the row away, which makes the id free for this copy. Its payload decodes to a
  // basket without lines, so a resume that did take it would empty the basket.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO held_sales (id, label, payload) VALUES (?, 'copy', '{}')", id));
  auto again = Post("/api/pos/resume", cashier_token_, {{"id", id}});
  EXPECT_NE(again.body.find("Sale resumed"), std::string::npos);
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
  // The unreadable order and the copy.
  EXPECT_EQ(Held().size(), 2u) << "the copy stays held";

  // A full disk is named as the storage: the sale in progress stays, and so
  // does every held one, the one a resume could not take included.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO held_sales (id, label, payload) VALUES ('hold-later', 'Later', ?)",
                             R"({"lines":null,"total":0})"));
  // From here writes to this table fail as they would on a full disk, while reads still work.
  FillTheDiskFor("held_sales");
  auto full = Post("/api/pos/hold", cashier_token_, {{"label", "x"}});
  EXPECT_TRUE(RefusedForTheDisk(full, false));
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
  // Answered with the general text and not as a storage problem, since the payload is found to be
  // unreadable before a write is tried.
  auto blocked = Post("/api/pos/resume", cashier_token_, {{"id", "hold-bad"}});  // never taken, so never lost
  EXPECT_NE(blocked.body.find("Could not hold the sale"), std::string::npos);
  // This order does decode, so the resume goes as far as the claim. It is the tombstone belonging
  // to the claim that cannot be written.
  FillTheDiskFor("held_sales_tombstones");
  auto untaken = Post("/api/pos/resume", cashier_token_, {{"id", "hold-later"}});
  EXPECT_TRUE(RefusedForTheDisk(untaken, false)) << "not \"Held sale not found\": it is there";
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
  // The unreadable order, the copy and the later one are all still there after four refused
  // requests.
  EXPECT_EQ(Held().size(), 3u);

  // Dismissing the add-by-hand notice leaves the lines alone.
  auto dismiss = Post("/api/pos/add-by-hand/dismiss", cashier_token_, {});
  // The answer carries no basket, so the line count is checked on the engine.
  EXPECT_EQ(dismiss.status, 204);
  EXPECT_EQ(dismiss.body, "");
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
}

TEST_F(HoldAPITest, TheStripListsHeldSalesWithTheirTables) {
  std::string a = Table("A1"), b = Table("B2"), off = Table("Off");
  // Disabled after it was created, as a table is when it is retired while a sale may still point
  // at it.
  ASSERT_TRUE(tables::TablesRepo().SetTableEnabled(ctx_, fx_->db(), off, false));
  heldsales::HeldSalesRepo held;
  // The quantity in the payload is 2 while the line count is 1, so the chip shows whether it
  // counts items or lines. The label holds markup to test the escaping.
  ASSERT_TRUE(held.Upsert(ctx_, fx_->db(),
                          {.ID = "h-eat", .Label = "<b>Dana</b>", .TotalMinor = 1200, .LineCount = 1,
                           .Payload = R"({"lines":[{"sku":"COF","qty":2}],"total":1200})", .TableID = a}));
  // The three sales are a second apart, which fixes the order in which the strip lists them.
  pin_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(held.Upsert(ctx_, fx_->db(),
                          {.ID = "h-away", .Label = "Takeaway", .TotalMinor = 210, .LineCount = 1,
                           .Payload = R"({"lines":[{"sku":"MILK","qty":1}],"order_type":"takeaway","total":210})"}));
  pin_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(held.Upsert(ctx_, fx_->db(),
                          {.ID = "h-gone", .Label = "Retired table", .LineCount = 0, .Payload = R"({"lines":null})",
                           .TableID = off}));
  auto res = Get("/ui/held", cashier_token_);
  ASSERT_EQ(res.status, 200);
  const std::string& body = res.body;
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(body.find(R"(hx-trigger="held-changed from:body")"), std::string::npos);
  EXPECT_NE(body.find("On hold:"), std::string::npos);
  // Checks the whole middle of the chip in one piece: the escaped label as both title and text,
  // two items, the total and the table's label.
  EXPECT_NE(body.find(R"(title="&lt;b&gt;Dana&lt;/b&gt;" data-testid="held-chip"><bdi class="held-label">&lt;b&gt;Dana&lt;/b&gt;</bdi>)"
                      R"(<span class="held-sep"> · </span><span class="held-meta">2 ×<span class="held-sep"> · </span>)" +
                      l10n::FormatMoneyDisplay(1200, "en") + R"( <span class="held-chip-table"><bdi>A1</bdi></span></span>)"),
            std::string::npos)
      << body;
  // The markup typed in the label must not reach the page as a real tag.
  EXPECT_EQ(body.find("<b>Dana"), std::string::npos);
  EXPECT_NE(body.find(R"(<span class="held-chip-table"><bdi>)" + off + "</bdi></span>"), std::string::npos)
      << "a retired table shows by its id";
  // The quotes of the JSON are escaped, as they stand inside an attribute that is itself in double
  // quotes.
  EXPECT_NE(body.find(R"(hx-vals="{&#34;id&#34;:&#34;h-eat&#34;}")"), std::string::npos) << body;
  // Move buttons: only for sales that may sit at a table, only free enabled tables, never their own.
  auto moves = [&](std::string_view id) {
    // Both ids appear together only in the values of a move button, so this text finds the buttons
    // of one sale and not its chip.
    std::string needle = fmt::format(R"(&#34;id&#34;:&#34;{}&#34;,&#34;table_id&#34;:&#34;)", id);
    std::vector<std::string> out;
    for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) {
      // A table id is 36 characters long, and the text right after the match is the id that the
      // button would move the sale to.
      out.push_back(body.substr(at + needle.size(), 36));
    }
    return out;
  };
  // Of the three tables, A1 is its own and the third is disabled, which leaves B2.
  EXPECT_EQ(moves("h-eat"), std::vector<std::string>{b});
  // Takeaway, so it gets no move button even though a table is free.
  EXPECT_TRUE(moves("h-away").empty());
  EXPECT_EQ(moves("h-gone").size(), 1u) << "no lines and no takeaway: B2 (A1 is occupied)";
  EXPECT_LT(body.find("h-eat"), body.find("h-away"));

  // A move from the strip answers the strip; from the popup ("view"), the popup.
  auto strip = PostForm("/api/pos/held/table", cashier_token_, {{"id", "h-eat"}, {"table_id", b}});
  // The same request is answered with a different piece of the page depending on "view", since the
  // strip and the popup each replace themselves.
  EXPECT_NE(strip.body.find(R"(id="held-sales")"), std::string::npos) << strip.body;
  EXPECT_EQ(strip.Header("HX-Trigger"), "held-changed");
  auto popup = PostForm("/api/pos/held/table", cashier_token_, {{"id", "h-eat"}, {"table_id", a}, {"view", "parked-orders"}});
  EXPECT_NE(popup.body.find(R"(data-testid="parked-orders-popup")"), std::string::npos) << popup.body;
}

TEST_F(HoldAPITest, WhoMayHaveATable) {
  struct Case {
    // The two answers are separate: a takeaway order is readable but gets no table, while text
    // that is not JSON gets no table because nothing is known about it.
    std::string payload;
    bool may, readable;
  } cases[] = {
      {R"({"lines":null})", true, true},
      {R"({"lines":null,"order_type":"takeaway"})", false, true},
      {R"({"lines":[{"sku":"A"}],"order_type":"takeaway"})", false, true},
      {R"({"lines":[{"sku":"A","order_type":"takeaway"},{"sku":"B"}],"order_type":"takeaway"})", true, true},
      {R"({"lines":[{"sku":"A","order_type":"takeaway"}]})", false, true},
      {R"({"lines":[{"sku":"A"}]})", true, true},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    // The fourth case is the subtle one. The basket is takeaway, but its first line has a type of
    // its own, so the second line, which has none, counts as eat-in.
    auto got = heldSaleTableEligibility(c.payload);
    EXPECT_EQ(got.may_have_table, c.may) << c.payload;
    EXPECT_EQ(got.readable, c.readable) << c.payload;
  }
}

// The basket kept on disk goes in the clear's own transaction, as a stored
// sale takes it in its own: a till stopped right after "New sale", before
// its keeper writes the empty basket, parks nothing at its next start; a
// clear the full disk refused keeps it.
TEST_F(HoldAPITest, NewSaleTakesItsKeptBasketWithIt) {
  // Attached to the engine by hand, so the test can decide when the basket is written to disk.
  auto keeper = std::make_shared<pos::BasketKeeper>(deps_.Db);
  deps_.Engine->KeepWith(keeper, 0);
  auto kept = [&] { return KeptBasketText(); };
  Scan("COF");
  // Writes the basket at once instead of waiting for the keeper, so there is a kept copy for the
  // reset to remove.
  keeper->Flush(*deps_.Engine);
  // Checked first, because the later checks for an empty copy would pass for the wrong reason if
  // nothing had been kept.
  ASSERT_NE(kept().find("Coffee"), std::string::npos) << kept();

  // The reset's own record cannot be written, so the removal of the kept basket, which shares its
  // transaction, must be undone too.
  FillTheDiskFor("cleared_baskets");
  EXPECT_TRUE(RefusedForTheDisk(Post("/api/pos/reset", manager_token_, {}), false));
  EXPECT_NE(kept().find("Coffee"), std::string::npos) << "nothing was cleared: the basket stays kept";
  FreeTheDisk();

  ASSERT_EQ(Post("/api/pos/reset", manager_token_, {}).status, 200);
  EXPECT_EQ(Count("SELECT count(*) FROM cleared_baskets"), 1);
  // No flush has run since the reset. The copy can only have gone with the reset itself.
  EXPECT_EQ(kept(), "") << "settled with its record, before any write of the keeper";
  // A late write by the keeper must not bring the cleared sale back either.
  keeper->Flush(*deps_.Engine);
  EXPECT_EQ(kept(), "");
}

// Goes from the least guarded clear to the most guarded one: a basket worth nothing, a priced one
// that needs a manager, the manager's own clear, and a request from another site. The count of
// cleared baskets shows which of them left a record.
TEST_F(HoldAPITest, NewSaleClears) {
  // Only lines worth nothing: cleared without asking, recorded, not audited.
  Scan("FREE");
  auto free = Post("/api/pos/reset", cashier_token_, {});
  EXPECT_EQ(free.status, 200);
  EXPECT_TRUE(deps_.Engine->Lines().empty());
  // Cleared without a question, but still recorded with its one line and a total of 0.
  EXPECT_EQ(Count("SELECT count(*) FROM cleared_baskets WHERE line_count = 1 AND total_minor = 0"), 1);
  EXPECT_TRUE(AuditRows("clear_sale").empty());
  ASSERT_EQ(Post("/api/pos/reset", cashier_token_, {}).status, 200);
  EXPECT_EQ(Count("SELECT count(*) FROM cleared_baskets"), 1) << "an empty basket records nothing";

  // A priced line and a cashier: the manager's prompt, with what the manager saw.
  Scan("COF");
  Scan("COF");
  auto prompt = Post("/api/pos/reset", cashier_token_, {});
  // The prompt is sent to its own place on the page, so the basket stays visible behind the
  // question.
  EXPECT_EQ(prompt.Header("HX-Retarget"), "#shrinkage-hint");
  // Two coffees make one line of 2 × 1200 = 2400. These figures travel with the prompt and come
  // back with the PIN, so the approval is tied to the sale that the manager saw.
  EXPECT_NE(prompt.body.find(R"(name="from_lines" value="1")"), std::string::npos) << prompt.body;
  EXPECT_NE(prompt.body.find(R"(name="from_total" value="2400")"), std::string::npos);
  // Asking clears nothing. The line is still there until the approval arrives.
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    std::string text;
  } refused[] = {
      {"not whole numbers", {{"from_lines", "1.5"}, {"from_total", "2400"}, {"override_pin", "2222"}}, 400,
       "invalid from_lines/from_total"},
      {"one of the two missing", {{"from_lines", "1"}}, 400, "invalid from_lines/from_total"},
      {"the sale changed after the prompt", {{"from_lines", "1"}, {"from_total", "1200"}, {"override_pin", "2222"}},
       409, "The sale changed"},
  };
  // In the last case the PIN is given, but the total is that of one coffee while the basket holds
  // two, as if a line had changed after the prompt. The approval is refused with 409.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto res = Post("/api/pos/reset", cashier_token_, c.form);
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body.substr(0, 400);
    EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
  }
  // The same PIN with the figures of the prompt goes through.
  auto approved =
      Post("/api/pos/reset", cashier_token_, {{"from_lines", "1"}, {"from_total", "2400"}, {"override_pin", "2222"}});
  EXPECT_EQ(approved.status, 200);
  // The approval is sent from the prompt, so the answer has to say that it replaces the basket.
  EXPECT_EQ(approved.Header("HX-Retarget"), "#basket");
  EXPECT_EQ(approved.Header("HX-Reswap"), "outerHTML");
  EXPECT_TRUE(deps_.Engine->Lines().empty());
  auto rows = AuditRows("clear_sale");
  ASSERT_EQ(rows.size(), 1u);
  // The manager who gave the PIN is recorded as the one who acted, and the cashier as the one who
  // could not do it alone.
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);
  EXPECT_EQ(rows[0].EntityType, "pos_reset");
  EXPECT_EQ(Count("SELECT count(*) FROM cleared_baskets WHERE line_count = 1 AND total_minor = 2400"), 1);

  // A manager clears on their own right; the table the sale sat at is free again.
  std::string t = Table("T1");
  Scan("COF");
  ASSERT_EQ(Post("/api/pos/table", manager_token_, {{"table_id", t}}).status, 200);
  // Makes sure that the sale really sits at the table before the clear is expected to free it.
  ASSERT_EQ(deps_.Engine->TableID(), t);
  ASSERT_EQ(Post("/api/pos/reset", manager_token_, {}).status, 200);
  EXPECT_TRUE(tables::TablesRepo().IsTableFree(ctx_, fx_->db(), t, "").value());
  EXPECT_EQ(Get("/api/pos/reset", manager_token_).status, 405);

  // Another site's page cannot clear the sale, even with the manager signed in.
  Scan("COF");
  // The session is a manager's and would be allowed to clear. The refusal comes from the headers,
  // which say that the request started on another site.
  auto cross = PostForm("/api/pos/reset", manager_token_, {}, {"Sec-Fetch-Site: cross-site", "Origin: https://evil.example"});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
}

// Holds the tender's commit open across three requests, which a real payment does only for a
// moment. Dropping the basket in that window could lose the lines that are being sold.
TEST_F(HoldAPITest, NothingDropsTheSaleWhileATenderCommitsIt) {
  Scan("COF");
  // Puts a sale on hold first, so the resume below has a real order to ask for and is not refused
  // for a wrong id.
  ASSERT_EQ(Post("/api/pos/hold", cashier_token_, {}).status, 200);
  std::string held_id = Held().at(0).ID;
  Scan("MILK");
  std::string attempt = deps_.Engine->TenderAttemptID();
  // The commit is begun with the basket's present attempt id and has to be accepted, otherwise the
  // requests below would meet an open basket.
  ASSERT_TRUE(deps_.Engine->BeginTenderCommit(attempt));
  for (auto [path, form] : std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
           {"/api/pos/reset", {}}, {"/api/pos/hold", {}}, {"/api/pos/resume", {{"id", held_id}}}}) {
    SCOPED_TRACE(path);
    auto res = Post(path, manager_token_, form);
    // A 409 with a code the page can recognise. The manager's rights make no difference here.
    EXPECT_EQ(res.status, 409);
    EXPECT_NE(res.body.find("\"tender_in_flight\""), std::string::npos);
  }
  deps_.Engine->EndTenderCommit();
  // The commit ended without a sale, and both the basket and the held order are as they were.
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
  EXPECT_EQ(Held().size(), 1u);
}

TEST_F(HoldAPITest, TheTableRouteClaimsFreeTablesOnly) {
  std::string a = Table("A1"), b = Table("B2"), held_at = Table("Held");
  // Only the held row names this table, without a claim of its own. That alone has to make the
  // table count as occupied.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO held_sales (id, payload, table_id) VALUES ('h', '{}', ?)", held_at));
  Scan("COF");
  struct Step {
    // The steps build on each other: the basket moves from A1 to B2, is refused at the held sale's
    // table and keeps B2, then lets go of it for an unknown table.
    std::string name, table, want_table;
    bool occupied;
    std::string want_claims;  // tables claimed after the step
  } steps[] = {
      {"a free table is claimed", a, a, false, "A1"},
      {"moving gives the first one back", b, b, false, "B2"},
      {"a table with a held sale is occupied", held_at, b, true, "B2"},
      {"an unknown table unbinds", "nope", "", false, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto res = Post("/api/pos/table", cashier_token_, {{"table_id", s.table}});
    EXPECT_EQ(res.status, 200);
    // The refusal is a notice in a normal 200 answer, so the text has to be looked for.
    EXPECT_EQ(res.body.find("That table is already occupied") != std::string::npos, s.occupied);
    EXPECT_EQ(deps_.Engine->TableID(), s.want_table);
    // Reads the claims by label. Without rows group_concat gives NULL, which COALESCE turns into
    // an empty text, and "?" stands for a query that failed.
    EXPECT_EQ(fx_->db()
                  .QueryRow(ctx_, "SELECT COALESCE(group_concat(t.label), '') FROM table_claims c JOIN tables t ON "
                                  "t.id = c.table_id")
                  .Get<std::string>()
                  .value_or("?"),
              s.want_claims);
  }
  // A takeaway basket takes no table: the claim goes back at once.
  ASSERT_EQ(Post("/api/pos/order-type", cashier_token_, {{"order_type", "takeaway"}}).status, 200);
  ASSERT_EQ(Post("/api/pos/table", cashier_token_, {{"table_id", a}}).status, 200);
  // The table was free, so only the order type can have kept the basket from it.
  EXPECT_EQ(deps_.Engine->TableID(), "");
  EXPECT_TRUE(tables::TablesRepo().IsTableFree(ctx_, fx_->db(), a, "").value());
}

TEST_F(HoldAPITest, ADroppedCardPaymentIsGivenBackAndToldOnce) {
  auto bus = std::make_shared<payments::testing::ScriptedBus>();
  sale_services_.PaymentBus = bus;
  // A card payment can be given back only through an installed plug-in, and the scripted bus
  // answers in its place.
  ASSERT_INSTALLED(payments::testing::InstallPaymentPlugin(ctx_, fx_->db(), "acme-pay", "card", "payment.card.requested"));
  bus->Subscribe("payment.card.refund");
  const std::string given_back = "The card payment of the dropped sale was given back";
  struct Case {
    std::string name, path;
    std::vector<std::pair<std::string, std::string>> form;
    // The items named "FREE" cost nothing, so the new-sale button clears them without a manager's
    // PIN and the test stays on the payment.
    std::string item;
  } cases[] = {
      {"the new-sale button", "/api/pos/reset", {}, "FREE"},
      {"a hold", "/api/pos/hold", {{"label", "Dana"}}, "FREE"},
      {"a resume over a sale in progress", "/api/pos/resume", {{"id", "@held"}}, "MILK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scan(c.item);
    // Puts a finished card payment of 500 on the basket as if the card had been charged. The
    // request id contains the name of the case, so each reversal belongs to its own payment.
    deps_.Engine->LockTender({.Signature = "sig"}, {{"card", "GBP", "req-" + c.name, money::Money::FromMinor(500), "txn-1",
                                      money::Money(), ""}},
                             {});
    auto form = c.form;
    for (auto& [k, v] : form) {
      // The third case resumes the sale that the second one has just put on hold.
      if (v == "@held") v = Held().at(0).ID;
    }
    auto res = Post(c.path, cashier_token_, form);
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(given_back), std::string::npos) << res.body.substr(0, 500);
    // The action itself worked, yet the toast has the error level, as the cashier needs to know
    // that money went back.
    EXPECT_NE(res.body.find(R"(data-level="error")"), std::string::npos);
    // Drawing the basket again must not repeat the message. It belongs to the request that dropped
    // the payment.
    EXPECT_EQ(Get("/ui/basket", cashier_token_).body.find(given_back), std::string::npos) << "shown once";
  }
  // Three cases with one card payment each. A reversal sent twice would show here.
  EXPECT_EQ(bus->Calls().size(), 3u) << "one reversal per dropped leg";
}

// A sale held on a card payment nobody learned the end of stays on the sale
// screen with that payment: parked, it would come back without it and take
// cash while the card may stand. A hold, a resume over it and the new-sale
// button's re-park of a resumed order are refused with the way on; the
// new-sale button's clear, with its PIN, is the way to start over.
TEST_F(HoldAPITest, ASaleHeldOnACardPaymentIsNotParked) {
  // The end of the sentence is enough to tell this refusal from the other 409, the one for a
  // tender that is being committed.
  const std::string refused = "be put on hold. Ask the card again, or start over with New sale.";
  const pos::UnknownLeg open{.MethodID = "card", .Currency = "GBP", .RequestID = "req-open",
                             .Amount = money::Money::FromMinor(1200)};
  struct Case {
    std::string name;
    bool resumed;  // the locked sale is a resumed order
    std::string path;
    std::vector<std::pair<std::string, std::string>> form;
  };
  const std::vector<Case> cases = {
      {"a hold", false, "/api/pos/hold", {{"label", "Dana"}}},
      {"a resume over it", false, "/api/pos/resume", {{"id", "@held"}}},
      {"a hold of a resumed order", true, "/api/pos/hold", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before leaves a basket locked on its payment, which the routes refuse to drop. It
    // is therefore emptied on the engine and the held rows are deleted.
    deps_.Engine->ResetBecause({});
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM held_sales"));
    Scan("MILK");
    ASSERT_EQ(Post("/api/pos/hold", cashier_token_, {{"label", "Milk order"}}).status, 200);
    const std::string held = Held().at(0).ID;
    if (c.resumed) {
      // Now the basket itself is the held order. In the other cases the order stays on the list
      // and a new coffee sale is in the basket.
      ASSERT_EQ(Post("/api/pos/resume", cashier_token_, {{"id", held}}).status, 200);
    } else {
      Scan("COF");
    }
    // The payment goes in the third list, for those whose result is not known, and not in the
    // second, which the test above uses for a finished one.
    deps_.Engine->LockTender({.Signature = "card:1200;"}, {}, {open});
    // Measured after the preparation, since the cases differ in how many sales are held: one, or
    // none once the order has been resumed.
    const size_t lines = deps_.Engine->Lines().size();
    const auto parked = Held().size();
    auto form = c.form;
    for (auto& [k, v] : form) {
      if (v == "@held") v = held;
    }
    auto res = Post(c.path, cashier_token_, form);
    EXPECT_EQ(res.status, 409) << res.body.substr(0, 400);
    EXPECT_NE(res.body.find(refused), std::string::npos) << res.body.substr(0, 800);
    EXPECT_EQ(deps_.Engine->Lines().size(), lines) << "the sale stays on the sale screen";
    // The same signature as before, so the attempt to park did not loosen the lock.
    EXPECT_EQ(deps_.Engine->TenderLock(), "card:1200;") << "held on its payment";
    EXPECT_TRUE(deps_.Engine->Basket().HeldPayment);
    EXPECT_EQ(Held().size(), parked) << "nothing parked, nothing taken";
  }
  // The new-sale button on the resumed order held on its payment does not
  // put it back on hold without that payment: it is cleared, with a
  // manager's PIN, as any sale is, and its card payment waits under Payments
  // needing attention.
  auto prompt = Post("/api/pos/reset", cashier_token_, {});
  // The basket is still the resumed milk order of the last case. Being worth 210, it needs a
  // manager.
  EXPECT_NE(prompt.body.find("override_pin"), std::string::npos) << prompt.body.substr(0, 600);
  EXPECT_FALSE(deps_.Engine->Lines().empty());
  // The resume took the order off the list, so a row here could only come from the reset parking
  // it again.
  EXPECT_TRUE(Held().empty()) << "not back on hold";
  // One line of milk at 210, as shown in the prompt.
  auto cleared = Post("/api/pos/reset", cashier_token_,
                      {{"override_pin", "2222"}, {"from_lines", "1"}, {"from_total", "210"}});
  EXPECT_EQ(cleared.status, 200) << cleared.body.substr(0, 600);
  // The clear goes through although the payment is open, and the cashier is told that the card may
  // have been charged.
  EXPECT_NE(cleared.body.find("A card payment for this sale may still stand"), std::string::npos)
      << cleared.body.substr(0, 800);
  EXPECT_TRUE(deps_.Engine->Lines().empty());
  EXPECT_TRUE(deps_.Engine->TenderLock().empty());
  EXPECT_TRUE(Held().empty());
}

TEST_F(HoldAPITest, SaleEventsGoOnThePluginBus) {
  auto bus = std::make_shared<payments::testing::ScriptedBus>();
  sale_services_.PaymentBus = bus;
  bus->Subscribe("sale.completed");
  bus->Subscribe("stock.adjusted");
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO sales (id, receipt_no, status, subtotal, total) VALUES "
                                   "('s-1', 'R-1', 'completed', 1500, 1500)"));
  // The sale is paid in two parts, 1000 by card and 500 in cash, which together make its total of
  // 1500.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO payments (id, sale_id, method_id, amount, paid_at) VALUES "
                                   "('p1', 's-1', 'card', 1000, 'x'), ('p2', 's-1', 'cash', 500, 'y')"));
  checkout::publishSaleCompleted(ctx_, deps_, sale_services_, "s-1");
  // There is no such sale, so nothing can be sent for it.
  checkout::publishSaleCompleted(ctx_, deps_, sale_services_, "s-gone");
  pos::SaleInput in;
  in.SaleType = "sale";
  in.Lines.push_back({.ItemID = "i1", .SKU = "COF", .Qty = 2, .LocationID = "loc"});
  // A quantity of 0 moves no stock and must not cause an event.
  in.Lines.push_back({.ItemID = "i2", .SKU = "BAG", .Qty = 0, .LocationID = "loc"});
  checkout::publishStockAdjustedForSale(ctx_, sale_services_, in);
  auto calls = bus->Calls();
  ASSERT_EQ(calls.size(), 2u) << "the sale that does not resolve and the line of nothing publish nothing";
  EXPECT_EQ(calls[0].event, "sale.completed");
  auto sale = nlohmann::json::parse(calls[0].payload);
  // One method is named for the whole sale. The card part is both the first and the larger of the
  // two.
  EXPECT_EQ(sale["payment_method"], "card");
  EXPECT_EQ(sale["payments"].size(), 2u);
  EXPECT_EQ(sale["payments"][1]["method"], "cash");
  EXPECT_EQ(calls[1].event, "stock.adjusted");
  // Two sold means two fewer in stock, so the quantity changes sign on its way into the event.
  EXPECT_EQ(nlohmann::json::parse(calls[1].payload)["delta_qty"], -2);
}

// Compares the events as whole texts, so a renamed, added or reordered field fails the test.
// Plug-ins read these payloads.
TEST(SaleEvents, PayloadsOfACompletedSale) {
  clock::ScopedPin pin(At("2026-06-01T12:00:00Z"));
  sales::SaleDetail sale{.ID = "s1", .ReceiptNo = "1-000000001", .SaleType = "sale", .Currency = "GBP",
                         .Subtotal = 1410, .TaxTotal = 235, .Total = 1410, .CashierID = "u1"};
  // The parts add up: 1000 by card and 500 in cash less 90 change make 1410, and so does the line
  // with 1.5 × 940. The event reports the cash as the 500 handed over.
  sale.Payments = {{.Method = "card", .Amount = 1000, .Reference = "r1", .MaskedPAN = "****4242"},
                   {.Method = "cash", .Amount = 500, .ChangeGiven = 90}};
  sale.Lines = {{.Name = "Coffee", .SKU = "COF", .ItemID = "i1", .Qty = 1.5, .UnitPrice = 940, .LineTotal = 1410,
                 .OrderType = "takeaway"}};
  // The masked card number appears only for the payment that has one, while other empty fields are
  // written as empty strings.
  EXPECT_EQ(checkout::saleCompletedEventFor(sale),
            R"({"sale_id":"s1","receipt_no":"1-000000001","sale_type":"sale","currency":"GBP","subtotal_cents":1410,)"
            R"("discount_cents":0,"tax_cents":235,"total_cents":1410,"customer_id":"","register_id":"",)"
            R"("cashier_id":"u1","payment_method":"card","payments":[{"method":"card","amount_cents":1000,)"
            R"("reference":"r1","masked_pan":"****4242"},{"method":"cash","amount_cents":500,"reference":""}],)"
            R"("line_items":[{"item_id":"i1","variant_id":"","sku":"COF","name":"Coffee","quantity":1.5,)"
            R"("unit_price_cents":940,"discount_cents":0,"tax_rate_bp":0,"tax_cents":0,"total_cents":1410,)"
            R"("order_type":"takeaway"}],"completed_at":"2026-06-01T12:00:00Z"})");

  struct Case {
    std::string sale_type;
    double want_delta;
    // An empty type counts as a sale and takes 2 from stock, and a return adds 2 with the reason
    // "refund". An exchange also adds its quantity, but under the reason "sale".
    std::string want_reason;
  } cases[] = {{"sale", -2, "sale"}, {"", -2, "sale"}, {"return", 2, "refund"}, {"exchange", 2, "sale"}};
  for (const auto& c : cases) {
    pos::SaleInput in;
    in.SaleType = c.sale_type;
    in.Lines.push_back({.ItemID = "i1", .SKU = "COF", .Qty = 2, .LocationID = "loc-1"});
    auto events = checkout::stockAdjustedForSale(in);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(checkout::stockAdjustedJSON(events[0]),
              fmt::format(R"({{"item_id":"i1","variant_id":"","sku":"COF","delta_qty":{},"reason":"{}",)"
                          R"("location":"loc-1","adjusted_at":"2026-06-01T12:00:00Z"}})",
                          c.want_delta, c.want_reason))
        << c.sale_type;
  }
  EXPECT_EQ(checkout::stockMovementReason("adjust"), "adjustment");
  EXPECT_EQ(checkout::stockMovementReason("receive"), "received");
  // Has no special wording and comes back as it was given, unlike the two above.
  EXPECT_EQ(checkout::stockMovementReason("count"), "count");
}


// A resume whose park of the sale in progress the full disk stops, after
// the held sale was taken, takes nothing: the held sale stays held, the sale
// in progress stays in the basket, and the answer is the storage text. So
// does the new-sale button's park of a resumed order.
TEST_F(HoldAPITest, AFullDiskLosesNoHeldSale) {
  Scan("COF");
  ASSERT_EQ(Post("/api/pos/hold", cashier_token_, {{"label", "Kept"}}).status, 200);
  const std::string kept = Held()[0].ID;
  // Without it the milk sale could get the id of the sale already parked, since the clock stands
  // still.
  pin_.Advance(std::chrono::seconds(1));  // the next park's id is its own
  Scan("MILK");
  // Only inserts fail. The claim can still remove the held row, so the resume gets as far as
  // parking the milk sale and stops there, which is the moment this test is about.
  FillTheDiskFor("held_sales", {"INSERT"});
  EXPECT_TRUE(RefusedForTheDisk(Post("/api/pos/resume", cashier_token_, {{"id", kept}}), false));
  ASSERT_EQ(Held().size(), 1u);
  EXPECT_EQ(Held()[0].ID, kept) << "the held sale is still held";
  // The tombstone was written before the failure and has to be undone too. Left behind, it would
  // mark a sale as taken that is still held.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM held_sales_tombstones"), 0) << "nor marked as taken";
  ASSERT_EQ(deps_.Engine->Lines().size(), 1u);
  EXPECT_EQ(deps_.Engine->Lines()[0].SKU, "MILK") << "the sale in progress stays in the basket";

  FreeTheDisk();
  // The same request with room on the disk shows that the refusal left nothing in the way.
  auto resumed = Post("/api/pos/resume", cashier_token_, {{"id", kept}});
  EXPECT_NE(resumed.body.find("Previous sale held — order resumed"), std::string::npos) << resumed.body;
  ASSERT_EQ(deps_.Engine->Lines().size(), 1u);
  EXPECT_EQ(deps_.Engine->Lines()[0].SKU, "COF");
  ASSERT_EQ(Held().size(), 1u);
  // One sale went out and one came in, so the count is unchanged and only the id tells them apart.
  EXPECT_NE(Held()[0].ID, kept) << "the milk sale is parked in its place";

  // A resumed order is parked again by the new-sale button, which now cannot write its row.
  FillTheDiskFor("held_sales");
  EXPECT_TRUE(RefusedForTheDisk(Post("/api/pos/reset", cashier_token_, {}), false));
  // Still linked to its held order, so a later attempt can park it under the same id.
  EXPECT_EQ(deps_.Engine->HeldOrigin().ID, kept) << "the resumed order stays in the basket";
  EXPECT_EQ(deps_.Engine->Lines().size(), 1u);
  EXPECT_EQ(Held().size(), 1u);
}

// Adds helpers that put orders in the store with chosen ids and read their table and the claims
// back. The tests can then name an order without parking it through the basket.
class HeldOrderActionsTest : public HoldAPITest {
 protected:
  // Held sale id at table (none for ""), eat-in unless takeaway; its table
  // claimed as a hold would.
  void Park(std::string id, std::string table, bool takeaway = false, std::string created = "") {
    // The eat-in payload also carries a display number and an item to add by hand. Both come back
    // in the audit data of the cancel test.
    std::string payload = takeaway ? R"({"lines":[{"sku":"MILK","qty":1}],"order_type":"takeaway","total":210})"
                                   : R"({"lines":[{"sku":"COF","qty":1}],"total":1200,"display_no":"17",)"
                                     R"("add_by_hand":[{"name":"Soup","qty":1}]})";
    ASSERT_TRUE(heldsales::HeldSalesRepo().Upsert(
        ctx_, fx_->db(),
        {.ID = id, .Label = "Dana " + id, .TotalMinor = 1200, .LineCount = 1, .Payload = payload, .TableID = table,
         .CreatedAt = created}));
    if (!table.empty()) {
      // Writing the row does not claim the table, so the claim is made separately.
      ASSERT_TRUE(tables::TablesRepo().ClaimTable(ctx_, fx_->db(), table));
    }
  }
  std::string HeldTable(std::string_view id) {
    auto got = heldsales::HeldSalesRepo().Get(ctx_, fx_->db(), id);
    // "(gone)" tells an order that no longer exists from one that is held at no table, which reads
    // as empty.
    return got && got->Found ? got->Sale.TableID : "(gone)";
  }
  std::string Claims() {
    // The labels are sorted in the inner query, so the result can be compared as one text whatever
    // order the claims were made in.
    return fx_->db()
        .QueryRow(ctx_, "SELECT COALESCE(group_concat(t.label, ','), '') FROM (SELECT t.label FROM table_claims c "
                        "JOIN tables t ON t.id = c.table_id ORDER BY t.label) t")
        .Get<std::string>()
        .value_or("?");
  }
  http::testing::CurlResult Move(std::string id, std::string table) {
    // Asks for the popup as the answer, which the tests then look for in the body.
    return Post("/api/pos/held/table", cashier_token_, {{"id", id}, {"table_id", table}, {"view", "parked-orders"}});
  }
};

TEST_F(HeldOrderActionsTest, MovingAHeldSale) {
  std::string a = Table("A1"), b = Table("B2"), c = Table("C3"), d = Table("D4");
  Park("h-a", a);
  Park("h-c", c);
  Park("h-away", d, true);
  struct Step {
    // The steps run in order. The first five change no claims. Then the move to B2 swaps A1 for
    // B2, the takeaway order gives up D4, and the last step frees B2, which leaves C3.
    std::string name, id, table;
    bool reloads;      // "held-changed" is sent
    bool occupied;     // the notice
    std::string held;  // h-a's table after, or the moved sale's
    std::string claims;
  } steps[] = {
      {"no id", "", b, false, false, a, "A1,C3,D4"},
      {"nowhere to be found", "h-none", b, false, false, "(gone)", "A1,C3,D4"},
      {"its own table only reloads", "h-a", a, true, false, a, "A1,C3,D4"},
      {"a table another held sale sits at", "h-a", c, false, true, a, "A1,C3,D4"},
      {"a table that does not exist", "h-a", "t-unknown", false, true, a, "A1,C3,D4"},
      {"from A to B", "h-a", b, true, false, b, "B2,C3,D4"},
      {"all takeaway loses its table whatever is asked", "h-away", b, true, false, "", "B2,C3"},
      {"taking the table away", "h-a", "", true, false, "", "C3"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto res = Move(s.id, s.table);
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(R"(data-testid="parked-orders-popup")"), std::string::npos);
    // Compares two truths, so an event sent without a change fails as surely as a missing one.
    EXPECT_EQ(res.Header("HX-Trigger") == "held-changed", s.reloads);
    EXPECT_EQ(res.body.find("That table is already occupied") != std::string::npos, s.occupied);
    // The step without an id moves nothing, so the order at A1 is looked at instead.
    EXPECT_EQ(HeldTable(s.id.empty() ? "h-a" : s.id), s.held);
    EXPECT_EQ(Claims(), s.claims);
  }
  // Its table was asked for by another order along the way, and it still has it.
  EXPECT_EQ(HeldTable("h-c"), c);
}

// A move the full disk stops, at the new table's claim or at the order's
// own row, is refused 507 with the storage text (not "That table is already
// occupied", nor a silent list), and the new table goes back.
TEST_F(HeldOrderActionsTest, AFailedWriteGivesTheNewTableBack) {
  std::string a = Table("A1"), b = Table("B2");
  Park("h-a", a);
  // A move writes in two places, and each is made to fail in turn. In the second round the new
  // table may already be claimed when the order's row cannot be changed.
  for (std::string_view table : {"table_claims", "held_sales"}) {
    SCOPED_TRACE(table);
    // Deleting still works, so a claim that was already made can be given back.
    FillTheDiskFor(table, {"INSERT", "UPDATE"});
    auto res = Move("h-a", b);
    EXPECT_TRUE(RefusedForTheDisk(res, false));
    EXPECT_EQ(res.Header("HX-Trigger"), "");
    FreeTheDisk();
    EXPECT_EQ(HeldTable("h-a"), a);
    EXPECT_TRUE(tables::TablesRepo().IsTableFree(ctx_, fx_->db(), b, "").value());
    // The order keeps its old table as well, so the failed move leaves it neither at two tables
    // nor at none.
    EXPECT_FALSE(tables::TablesRepo().IsTableFree(ctx_, fx_->db(), a, "").value());
  }
}

TEST_F(HeldOrderActionsTest, CancellingAHeldOrder) {
  std::string a = Table("A1");
  // The creation time is fixed so that the audit data below can name it exactly.
  Park("h-a", a, false, "2026-03-01 09:15:00");
  Park("h-b", "");
  auto cancel = [&](const std::string& token, std::vector<std::pair<std::string, std::string>> f) {
    // Sent with the page's own origin, which is what tells a request of the till from one of
    // another site.
    return PostForm("/api/pos/held/cancel", token, f, {"HX-Request: true", "Origin: " + Origin()});
  };

  // A cashier without "void_comp_waste" is asked for a manager's PIN first.
  auto prompt = cancel(cashier_token_, {{"id", "h-a"}});
  EXPECT_EQ(prompt.status, 200);
  // The prompt comes with status 200, so this header is what tells it from a finished cancel.
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find(l10n::Tf("en", "elevation.summary.cancel_order", "Dana h-a")), std::string::npos)
      << prompt.body;
  // Asking for the PIN has not cancelled anything yet.
  EXPECT_EQ(HeldTable("h-a"), a);

  auto done = cancel(cashier_token_, {{"id", "h-a"}, {"override_pin", "2222"}});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.Header("HX-Trigger"), "held-changed");
  EXPECT_NE(done.body.find("Order cancelled"), std::string::npos) << done.body;
  EXPECT_EQ(HeldTable("h-a"), "(gone)");
  EXPECT_TRUE(tables::TablesRepo().IsTableFree(ctx_, fx_->db(), a, "").value()) << "its table goes back";
  auto rows = AuditRows("cancel");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EntityType, "held_sale");
  EXPECT_EQ(rows[0].EntityID, "h-a");
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);
  // Compared as a whole, so an extra field would fail. The table is recorded as it was at the
  // cancel, although it has been given back since, and the time is turned into RFC 3339.
  EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON),
            (nlohmann::json{{"label", "Dana h-a"}, {"total_minor", 1200}, {"line_count", 1}, {"by_hand_count", 1},
                            {"table_id", a}, {"display_no", "17"}, {"first_parked_at", "2026-03-01T09:15:00Z"}}));

  auto again = cancel(manager_token_, {{"id", "h-a"}});
  // The event is sent even though nothing was cancelled. The list that offered this order is out
  // of date and has to be fetched again.
  EXPECT_EQ(again.Header("HX-Trigger"), "held-changed");
  EXPECT_NE(again.body.find("Held sale not found"), std::string::npos);

  // From the open-orders page the answer is a redirect back to its tab.
  struct Row {
    // The second row asks for the order that the first has just cancelled, so it is not found. Its
    // tab is not a known one and falls back to "hold".
    std::string name, id, tab, want;
  } rows_page[] = {
      {"cancelled", "h-b", "counter", "/open-orders?tab=counter&msg=open_orders.cancel.done"},
      {"not found", "h-b", "whatever", "/open-orders?tab=hold&err=hold.error.not_found"},
      {"no id", "", "counter", "/open-orders?tab=counter&err=hold.error.not_found"},
  };
  for (const auto& row : rows_page) {
    SCOPED_TRACE(row.name);
    auto res = cancel(manager_token_, {{"id", row.id}, {"view", "page"}, {"tab", row.tab}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("HX-Redirect"), row.want);
    // The page is left by the redirect header, so there is nothing to draw in the body.
    EXPECT_EQ(res.body, "");
  }
  auto by_manager = AuditRows("cancel");
  // One for each order that was really cancelled. The two requests that found nothing left no row.
  ASSERT_EQ(by_manager.size(), 2u);
  for (const auto& row : by_manager) {
    if (row.EntityID != "h-b") continue;
    EXPECT_EQ(row.ActorID, manager_);
    EXPECT_EQ(row.BlockedActorID, "") << "a manager's own cancel names one person";
  }
}

// A cancel the full disk stops, at the claim or at its audit row, cancels
// nothing: the order stays held at its table, no audit row says otherwise,
// and the answer is the storage text, not "Held sale not found".
TEST_F(HeldOrderActionsTest, ACancelTheDiskStopsCancelsNothing) {
  std::string a = Table("A1");
  Park("h-a", a);
  struct Case {
    // The view changes how a result is shown: the popup is drawn again, the page is redirected. A
    // full disk has to give the storage answer in both.
    std::string name, table, view;
  } cases[] = {
      {"the claim, from the popup", "held_sales_tombstones", "parked-orders"},
      {"the claim, from the page", "held_sales_tombstones", "page"},
      {"its audit row", "audit_log", "parked-orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The claim fails in the first two cases. In the third the claim works and only the audit row
    // cannot be written, which must undo the claim.
    FillTheDiskFor(c.table);
    auto res = PostForm("/api/pos/held/cancel", manager_token_, {{"id", "h-a"}, {"view", c.view}, {"tab", "hold"}},
                        {"HX-Request: true", "Origin: " + Origin()});
    EXPECT_TRUE(RefusedForTheDisk(res, false));
    FreeTheDisk();
    EXPECT_EQ(HeldTable("h-a"), a);
    EXPECT_FALSE(tables::TablesRepo().IsTableFree(ctx_, fx_->db(), a, "").value());
    // A row here would report a cancel that did not happen.
    EXPECT_TRUE(AuditRows("cancel").empty());
  }
  // The same order, after three failed attempts, can still be cancelled.
  auto done =
      PostForm("/api/pos/held/cancel", manager_token_, {{"id", "h-a"}}, {"HX-Request: true", "Origin: " + Origin()});
  EXPECT_NE(done.body.find("Order cancelled"), std::string::npos) << "with room again it goes through";
  EXPECT_EQ(AuditRows("cancel").size(), 1u);
}

TEST_F(HeldOrderActionsTest, TheOrderOpenInTheBasketIsNotCancelled) {
  std::string a = Table("A1");
  Park("h-a", a);
  ASSERT_EQ(Post("/api/pos/resume", cashier_token_, {{"id", "h-a"}}).status, 200);
  // The basket has to know the order it came from, because its row has left the store with the
  // resume.
  ASSERT_EQ(deps_.Engine->HeldOrigin().ID, "h-a");
  auto res = PostForm("/api/pos/held/cancel", manager_token_, {{"id", "h-a"}, {"view", "page"}, {"tab", "hold"}},
                      {"HX-Request: true", "Origin: " + Origin()});
  // The answer says that the order is open in the basket. Judged by the store alone, it would have
  // been reported as not found.
  EXPECT_EQ(res.Header("HX-Redirect"), "/open-orders?tab=hold&err=open_orders.cancel.error.live");
  EXPECT_FALSE(deps_.Engine->Lines().empty());
  // The table still belongs to the guests whose order is open.
  EXPECT_EQ(deps_.Engine->TableID(), a);
  EXPECT_TRUE(AuditRows("cancel").empty());
}

TEST(HeldOrderAuditPayload, FirstParkedTime) {
  // Only the complete form with a space and seconds is rewritten. A time already in RFC 3339, one
  // without seconds, an empty one and one with a letter in it come back as they are, so the audit
  // row keeps what was stored.
  const std::pair<std::string, std::string> cases[] = {
      {"2026-03-01 09:15:00", "2026-03-01T09:15:00Z"},
      {"2026-03-01T09:15:00Z", "2026-03-01T09:15:00Z"},
      {"2026-03-01 09:15", "2026-03-01 09:15"},
      {"", ""},
      {"2026-03-01 09:15:0x", "2026-03-01 09:15:0x"},
  };
  for (const auto& [stored, want] : cases) {
    EXPECT_EQ(heldOrderAuditPayload("x", stored, 0, 0, "", {})["first_parked_at"], want) << stored;
  }
}

}  // namespace
}  // namespace cv::pages::salescreen
