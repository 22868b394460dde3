// The card readers settings routes and the reader picker on the real server
// over a real database: the store's refusals as the body's messages, the
// audits, a reader a payment still needs, and the picker's states, default
// and pinning.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/html_escape.h"
#include "internal/cardreaders/card_readers_repo.h"
#include "internal/cardreaders/reader_plugin_test.h"
#include "internal/cardreaders/state_cache.h"
#include "internal/pages/cardreaderscreens/card_readers.h"
#include "internal/pages/checkout/card_reader_legs.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pos/service.h"

namespace cv::pages::cardreaderscreens {
namespace {

namespace cr = ::cv::cardreaders;

// Page text is HTML-escaped, so the translated message is escaped the same way before it is
// searched for in a body.
std::string onPage(std::string_view key) { return EscapeHTML(l10n::T("en", key).str()); }

// Serves the picker and settings routes over a fresh set of plug-in rows. Tests add readers
// straight through the store and then call the routes as a manager or a cashier, so a test can set
// up readers that the add route would refuse.
class CardReaders : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    repo_ = cr::CardReaderRepo(deps_.Db);
    // The state cache is shared by the whole process, so answers left by an earlier test must go
    // before this one starts.
    cr::readerStateCache().Reset();
    // A payment plug-in whose "acme_card" entry can list readers, and an
    // older one whose "old_card" cannot.
    for (std::string_view sql : cr::testing::kReaderPluginRows) exec(sql);
    exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
         "api_version, published_at) VALUES ('pay.old', '1', 'Old Pay', 'wasm', 'p.wasm', '', '', '', '1.0.0', '')");
    exec("INSERT INTO plugins (id, name, version, entrypoint) VALUES ('pay.old', 'Old Pay', '1', 'p.wasm')");
    exec("INSERT INTO plugin_entries (id, plugin_id, type, key, label) VALUES ('e2', 'pay.old', 'payment', "
         "'old_card', 'Old card')");
    // The engine has to be in place before the routes are registered and served, since the picker
    // and the removal check read it through deps_.
    deps_.Engine = pos::NewServiceWithResolver(pos::Config{}, nullptr);
    registerCardReaders(router_, deps_, links_, sale_services_);
    Serve();
  }
  // A failed ASSERT here ends only this helper, not the test that called it; the failing SQL is
  // printed to show which statement it was.
  void exec(std::string_view sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // A refused reader is reported as a failure but the test goes on with an empty one, so later
  // failures may stem from this first one.
  cr::CardReader Add(std::string name, std::string ref, std::string method = "acme_card",
                     std::string plugin = "pay.acme") {
    auto r = repo_.Create(ctx_, {.Name = name, .MethodKey = method, .PluginID = plugin, .ReaderRef = ref});
    EXPECT_TRUE(r) << r.error();
    return r.value_or(cr::CardReader{});
  }
  // Removed readers keep their row with removed_at set, so only rows without it are counted.
  int64_t Active() {
    return fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM card_readers WHERE removed_at IS NULL").Get<int64_t>().value();
  }
  // The Accept header is what makes the route answer JSON. Parsing does not throw: a body that is
  // not a JSON object gives a null value, and the checks on its fields then fail.
  nlohmann::json Picker(std::string_view query) {
    auto res = Get(std::string("/api/pos/card-readers") + std::string(query), cashier_token_,
                   {"Accept: application/json"});
    EXPECT_EQ(res.status, 200) << res.body;
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    return j.is_object() ? j["data"] : nlohmann::json();
  }

  cr::CardReaderRepo repo_{nullptr};  // on deps_.Db once set up
};

// The cases run in order on one database. The first stores "Front" with "tmr_1", and the later
// ones collide with it: "front" shows that names are compared without regard to case, and "tmr_1"
// under another name shows that a reference can be used once per method.
TEST_F(CardReaders, AddingAnswersTheBodyWithTheStoresRefusals) {
  struct Case {
    std::string name;
    testing::Fields form;
    int status;
    std::string msg_key;
    int64_t active_after;
  } cases[] = {
      {"added", {{"method_key", " ACME_card "}, {"name", "Front"}, {"reader_ref", " tmr_1 "}}, 200,
       "card_reader.settings.saved", 1},
      {"a name of 41", {{"method_key", "acme_card"}, {"name", std::string(41, 'x')}, {"reader_ref", "tmr_2"}}, 422,
       "card_reader.settings.err_name", 1},
      {"a name in use", {{"method_key", "acme_card"}, {"name", "front"}, {"reader_ref", "tmr_2"}}, 422,
       "card_reader.settings.err_name", 1},
      {"the same reader", {{"method_key", "acme_card"}, {"name", "Back"}, {"reader_ref", "tmr_1"}}, 422,
       "card_reader.settings.err_ref", 1},
      {"a bad reader id", {{"method_key", "acme_card"}, {"name", "Back"}, {"reader_ref", "../x"}}, 422,
       "card_reader.settings.err_ref", 1},
      {"a method that lists no readers", {{"method_key", "old_card"}, {"name", "Back"}, {"reader_ref", "tmr_3"}}, 422,
       "card_reader.settings.err_ref", 1},
  };
  for (const auto& c : cases) {
    auto res = PostForm("/settings/card-readers", manager_token_, c.form);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_NE(res.body.find(onPage(c.msg_key)), std::string::npos) << c.name << ": " << res.body;
    EXPECT_NE(res.body.find("id=\"card-readers-body\""), std::string::npos) << c.name;
    // Checked after each case, so a refusal that still stored a row would be caught at the case
    // that caused it.
    EXPECT_EQ(Active(), c.active_after) << c.name;
  }
  // The form sent " ACME_card " and " tmr_1 ", so finding the row by the clean values proves that
  // both were tidied before storing.
  auto front = repo_.GetByRef(ctx_, "acme_card", "tmr_1").value();
  EXPECT_EQ(front.Name, "Front");
  auto audits = AuditRows("card_reader_added");
  // Six posts, one stored reader and one audit row: refusals leave no audit.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].EntityID, front.ID);

  // The form is a valid one, so only the missing permission can explain the 403.
  auto denied = PostForm("/settings/card-readers", cashier_token_,
                         {{"method_key", "acme_card"}, {"name", "Till"}, {"reader_ref", "tmr_9"}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(Active(), 1);
}

// A reader the full disk cannot store comes back in the body with 507 and
// the storage text, where it said "Something went wrong".
TEST_F(CardReaders, AFullDiskIsNamedAsTheStorageFailing) {
  FillTheDiskFor("card_readers");
  auto res = PostForm("/settings/card-readers", manager_token_,
                      {{"method_key", "acme_card"}, {"name", "Front"}, {"reader_ref", "tmr_1"}});
  EXPECT_EQ(res.status, 507) << res.body;
  EXPECT_NE(res.body.find(onPage("common.error.storage")), std::string::npos) << res.body;
  FreeTheDisk();
  // The refused reader must not have been stored in part either.
  EXPECT_EQ(Active(), 0);
}

TEST_F(CardReaders, TheThirtyThirdReaderIsRefusedWithTheLimit) {
  // Fills the store to the limit directly, with names and references that differ, so the post
  // below can fail only because of the count.
  for (int i = 0; i < cr::kMaxActiveReaders; ++i) Add("R" + std::to_string(i), "ref" + std::to_string(i));
  auto res = PostForm("/settings/card-readers", manager_token_,
                      {{"method_key", "acme_card"}, {"name", "One more"}, {"reader_ref", "more"}});
  EXPECT_EQ(res.status, 422);
  // The number is written out as 32, not taken from kMaxActiveReaders, so changing the limit also
  // needs a change here.
  EXPECT_NE(res.body.find(EscapeHTML(l10n::Tf("en", "card_reader.settings.limit_reached", int64_t{32}))),
            std::string::npos)
      << res.body;
  EXPECT_EQ(Active(), 32);
}

// The cases build on each other: "B" is renamed to "Bee", then moved above "A", then flagged for
// self-order. The two refused cases must leave all of that untouched.
TEST_F(CardReaders, ChangesAndRemovalAreAuditedAndARemovalWaitsForThePayment) {
  auto a = Add("A", "ra");
  auto b = Add("B", "rb");
  std::string path = "/settings/card-readers/" + b.ID;
  struct Case {
    std::string name;
    testing::Fields form;
    int status;
    std::string msg_key;
  } cases[] = {
      {"rename", {{"name", "Bee"}}, 200, "card_reader.settings.saved"},
      {"rename to a taken name", {{"name", "a"}}, 422, "card_reader.settings.err_name"},
      {"move up", {{"move", "up"}}, 200, "card_reader.settings.saved"},
      {"self-order", {{"unattended", "1"}}, 200, "card_reader.settings.saved"},
      {"nothing to change", {{"colour", "red"}}, 400, "card_reader.settings.err_name"},
  };
  for (const auto& c : cases) {
    auto res = PostForm(path, manager_token_, c.form);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_NE(res.body.find(onPage(c.msg_key)), std::string::npos) << c.name << ": " << res.body;
  }
  // Read from the store after all cases, to check the combined result: "Bee" comes first and
  // carries the flag.
  auto listed = repo_.ListActive(ctx_).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Name, "Bee");
  EXPECT_TRUE(listed[0].UnattendedDefault);
  // Three of the five cases succeeded, and only those are audited.
  EXPECT_EQ(AuditRows("card_reader_changed").size(), 3u);
  EXPECT_EQ(PostForm("/settings/card-readers/nope", manager_token_, {{"name", "X"}}).status, 404);

  // Holds the reader as a running payment would. It is released right after the request, so the
  // next check is refused because of the tender alone.
  ASSERT_TRUE(checkout::acquireReader(a.ID));
  auto busy = PostForm("/settings/card-readers/" + a.ID + "/remove", manager_token_, {});
  checkout::releaseReader(a.ID);
  EXPECT_EQ(busy.status, 409);
  EXPECT_NE(busy.body.find(onPage("card_reader.settings.err_in_use")), std::string::npos);

  // Nobody holds the reader now; what blocks the removal is the leg of unknown outcome that names
  // it.
  deps_.Engine->LockTender({.Signature = "sig"}, {}, {pos::UnknownLeg{.MethodID = "acme_card", .RequestID = "q1", .ReaderRowID = a.ID}});
  EXPECT_EQ(PostForm("/settings/card-readers/" + a.ID + "/remove", manager_token_, {}).status, 409)
      << "a leg of unknown outcome still needs it";
  // Settling ends the tender, so the same removal goes through below. Both readers are still
  // active, which shows the two refusals changed nothing.
  deps_.Engine->SettleTender();
  EXPECT_EQ(Active(), 2);

  auto removed = PostForm("/settings/card-readers/" + a.ID + "/remove", manager_token_, {});
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(Active(), 1);
  auto audits = AuditRows("card_reader_removed");
  // The refused removals left no audit; only the one that worked did.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].EntityID, a.ID);
}

TEST_F(CardReaders, ThePageListsReadersAndTheMethodsThatNeedAnUpdate) {
  Add("Counter", "rc");
  // Added through the store, because the add route refuses a method whose plug-in cannot list
  // readers. Such a reader still has to be listed, with the note that its plug-in needs an update.
  Add("Legacy", "rl", "old_card", "pay.old");
  auto page = Get("/settings/card-readers", manager_token_);
  ASSERT_EQ(page.status, 200);
  auto shown = testing::ShownText(page.body);
  // Only the visible text is compared, in page order: title, both readers, then the form for
  // adding one.
  EXPECT_TRUE(testing::AppearInOrder(shown, {l10n::T("en", "page.title.card_readers").str(), "Counter", "Legacy",
                                             l10n::T("en", "card_reader.settings.add_title").str()}));
  EXPECT_NE(page.body.find(onPage("card_reader.needs_plugin_update")), std::string::npos);
  EXPECT_EQ(Get("/settings/card-readers", cashier_token_).status, 403);

  // Arabic counts in its own digits, as every other number on its screens.
  auto ar = Get("/settings/card-readers?lang=ar", manager_token_);
  ASSERT_EQ(ar.status, 200);
  // The two counts are 2 and 32 in Arabic digits, each wrapped in the Unicode marks that isolate
  // text direction. The last check makes sure the same sentence with its digits left unlocalized
  // is not on the page.
  EXPECT_NE(ar.body.find("\u2068٢\u2069"), std::string::npos);
  EXPECT_NE(ar.body.find("\u2068٣٢\u2069"), std::string::npos);
  EXPECT_EQ(ar.body.find(l10n::Tf("ar", "card_reader.settings.count", int64_t{2}, int64_t{32})), std::string::npos);
}

// A slash breaks the key pattern and gives 400. "Acme_Card" is lower-cased and valid, so only its
// source decides between 403 and 200. "other" is a well-formed key without readers and gives an
// empty list, not an error.
TEST_F(CardReaders, ThePickerFiltersAndChecksItsQuery) {
  Add("A", "ra");
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"?method=a/b", 400, "invalid method"},
      {"?method=Acme_Card&source=kiosk", 403, "no reader picker for this surface"},
      {"?method=Acme_Card&source=pos", 200, "\"method\":\"acme_card\""},
      {"?method=other", 200, "\"readers\":[]"},
  };
  for (const auto& c : cases) {
    auto res = Get("/api/pos/card-readers" + c.query, cashier_token_, {"Accept: application/json"});
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_NE(res.body.find(c.body), std::string::npos) << c.query << ": " << res.body;
  }
  // Without an Accept header for JSON, the same route answers the HTML picker.
  auto html = Get("/api/pos/card-readers?method=acme_card", cashier_token_);
  EXPECT_EQ(html.status, 200);
  EXPECT_NE(html.body.find("data-testid=\"card-reader-picker\""), std::string::npos) << html.body;
}

TEST_F(CardReaders, ThePickerMarksBusyReadersAndDefaultsToTheLastUsed) {
  auto a = Add("A", "ra");
  auto b = Add("B", "rb");
  auto c = Add("C", "rc");
  Add("Old", "ro", "old_card", "pay.old");  // its plug-in cannot list readers
  // B becomes the only reader ever used, so it must be the default although A comes before it.
  ASSERT_TRUE(repo_.TouchLastUsed(ctx_, b.ID));
  ASSERT_TRUE(checkout::acquireReader(c.ID));
  auto v = Picker("");
  checkout::releaseReader(c.ID);
  // Four readers were added and three are listed: the busy one stays in view, while "Old" is left
  // out altogether.
  ASSERT_EQ(v["readers"].size(), 3u) << v;
  EXPECT_EQ(v["default"], b.ID);
  EXPECT_FALSE(v["auto"]);
  // A and B can be chosen and C is held. With two to choose from, "auto" stays false.
  EXPECT_EQ(v["selectable"], 2);
  auto row = [&](const std::string& id) {
    for (const auto& r : v["readers"]) {
      if (r["id"] == id) return r;
    }
    return nlohmann::json();
  };
  // No plug-in answers here, so the others read "unknown" and may still be tried.
  EXPECT_EQ(row(a.ID)["state"], "unknown");
  EXPECT_EQ(row(a.ID)["reason"], "card_reader.reason.unknown");
  EXPECT_TRUE(row(b.ID)["last_used"]);
  EXPECT_EQ(row(c.ID)["state"], "busy");
  EXPECT_EQ(row(c.ID)["reason"], "tap.reason.reader_busy");
  EXPECT_FALSE(row(c.ID)["selectable"]);

  // The other way round: A and B are held and C is free again. C has never been used but is the
  // only one left, so it is both the default and the automatic choice.
  ASSERT_TRUE(checkout::acquireReader(a.ID));
  ASSERT_TRUE(checkout::acquireReader(b.ID));
  auto one = Picker("");
  checkout::releaseReader(a.ID);
  checkout::releaseReader(b.ID);
  EXPECT_TRUE(one["auto"]) << "exactly one reader can be chosen";
  EXPECT_EQ(one["default"], c.ID);
}

TEST_F(CardReaders, AStartedPaymentPinsItsReader) {
  Add("A", "ra");
  auto b = Add("B", "rb");
  // The tender leaves B with a leg of unknown outcome under the same method the picker is asked
  // for, which is what pins it.
  deps_.Engine->LockTender({.Signature = "sig"}, {},
                           {pos::UnknownLeg{.MethodID = "acme_card", .RequestID = "q1", .ReaderRowID = b.ID}});
  auto v = Picker("?method=acme_card");
  deps_.Engine->SettleTender();
  EXPECT_TRUE(v["pinned"]);
  // One reader is listed and can be chosen, yet "auto" is false because it is pinned.
  EXPECT_FALSE(v["auto"]);
  ASSERT_EQ(v["readers"].size(), 1u);
  EXPECT_EQ(v["readers"][0]["id"], b.ID);
  // A pinned reader is not asked for its state, so it reads "unknown" and not "busy", and it can
  // still be chosen.
  EXPECT_EQ(v["readers"][0]["state"], "unknown");
}

}  // namespace
}  // namespace cv::pages::cardreaderscreens
