// The German register screen on the real server: who may use it, the
// create form's refusals with nothing stored, the answers to the dialog and
// to a plain form, decommissioning, the address form, a following till's
// refusals, the page's groups and notices, and the menu's condition.

#include "internal/pages/fake_deps_parts_test.h"
#include "internal/pages/fiscalscreens/fiscal_register.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/fiscal/register_de.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/pages_fixture_test.h"
#include "platform/template/template.h"

namespace cv::pages::fiscalscreens {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid RFC 3339 time.
Time At(const char* text) { return ParseRFC3339(text)->time; }

// Runs the handlers behind a served router on a database with three tills: one in each of two
// locations and one without a location, for the group that comes last.
class FiscalRegisterTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    // Must come first, as the lines below use the database, router and deps of the base fixture.
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    Exec("INSERT INTO stock_locations (id, name) VALUES ('loc-a', 'Altstadt'), ('loc-b', 'Bahnhof')");
    Exec("INSERT INTO registers (id, name, location_id) VALUES ('reg-a', 'Kasse A', 'loc-a'), "
         "('reg-b', 'Kasse B', 'loc-b'), ('reg-x', 'Kasse X', NULL)");
    registerFiscalRegisterDE(router_, deps_);
    // Needed by the menu test, which looks for the link on "/admin".
    registerAdmin(router_, deps_);
    Serve();
  }
  // A failed assertion leaves only this helper, not the test that called it, so the test runs on
  // after a broken statement.
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // Counts the stored rows directly instead of going through the store. A failed query gives -1,
  // so it cannot pass for an empty table.
  int64_t Entries() {
    return fx_->db()
        .QueryRow(ctx_, "SELECT COUNT(*) FROM plugin_storage WHERE key LIKE 'fiscal_register:%'")
        .Get<int64_t>()
        .value_or(-1);
  }
  std::vector<fiscal::FiscalRegisterDE> Listed() { return fiscal::FiscalRegisterDEStore().List(ctx_, fx_->db()).value(); }
  // A form that create accepts, with the named fields replaced. The system type and the
  // commissioning date are blank on purpose: one has a default, the other is optional.
  static testing::Fields Form(testing::Fields changes = {}) {
    testing::Fields f = {{"register_id", "reg-a"},       {"eas_type", ""},
                         {"eas_software", "Kasse 4.2"},  {"eas_serial", "EAS-1"},
                         {"tse_serial", "TSE-1"},        {"tse_certification_id", "BSI-K-TR-0001"},
                         {"tse_type", "Cloud-TSE"},      {"acquired_on", "2026-03-01"},
                         {"commissioned_on", ""}};
    for (auto& [k, v] : changes) {
      // Only fields the form already has are replaced. A misspelt name changes nothing and leaves
      // the form valid.
      for (auto& field : f) {
        if (field.first == k) field.second = v;
      }
    }
    return f;
  }
  // The HX-Request header is what makes the handler answer as to the dialog; without it the same
  // form is answered with redirects.
  http::testing::CurlResult Create(const testing::Fields& form, bool htmx = false) {
    return PostForm("/api/fiscal-register", manager_token_, form,
                    htmx ? std::vector<std::string>{"HX-Request: true"} : std::vector<std::string>{});
  }
};

TEST_F(FiscalRegisterTest, EveryRouteNeedsTheSettingsPermission) {
  const std::pair<const char*, const char*> routes[] = {{"GET", "/fiscal-register"},
                                                        {"POST", "/api/fiscal-register"},
                                                        {"POST", "/api/fiscal-register/x/decommission"},
                                                        {"POST", "/api/fiscal-register/locations/loc-a/address"}};
  for (auto [method, path] : routes) {
    SCOPED_TRACE(path);
    // The entry "x" need not exist: the permission is refused before the path or the form is
    // looked at.
    auto res = std::string(method) == "GET" ? Get(path, cashier_token_) : PostForm(path, cashier_token_, Form());
    EXPECT_EQ(res.status, 403);
  }
  EXPECT_EQ(Entries(), 0);
  // The counterpart: the same page opens for the manager, so the 403 above comes from the
  // permission and not from a broken route.
  EXPECT_EQ(Get("/fiscal-register", manager_token_).status, 200);
}

TEST_F(FiscalRegisterTest, RefusedFormsStoreNothing) {
  struct Case {
    const char* name;
    // Applied to the valid form, so a case fails for the reason it names. The first one has two
    // faults and shows that a missing field is reported before a bad date.
    testing::Fields changes;
    const char* key;
  } cases[] = {
      {"no TSE type, before the bad date is looked at", {{"tse_type", " "}, {"acquired_on", "1.3.2026"}},
       "fiscalregister.error.required"},
      {"no acquisition date", {{"acquired_on", ""}}, "fiscalregister.error.required"},
      {"a one-digit month", {{"acquired_on", "2026-3-01"}}, "fiscalregister.error.invalid_date"},
      {"day.month.year", {{"acquired_on", "01.03.2026"}}, "fiscalregister.error.invalid_date"},
      {"a day the calendar lacks", {{"acquired_on", "2026-02-30"}}, "fiscalregister.error.invalid_date"},
      {"a bad commissioning date", {{"commissioned_on", "2026-13-01"}}, "fiscalregister.error.invalid_date"},
      {"in service before acquired", {{"commissioned_on", "2026-02-28"}}, "fiscalregister.error.invalid_date"},
      {"an unknown till", {{"register_id", "reg-none"}}, "fiscalregister.error.create"},
      {"a field over 200 characters", {{"tse_serial", std::string(201, 'x')}}, "fiscalregister.error.invalid_field"},
      {"a control character", {{"eas_software", "Kasse\x01"}}, "fiscalregister.error.invalid_field"},
  };
  // Each case is posted twice, because the plain form and the dialog take different paths through
  // renderFiscalRegisterDialogError with the same key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = Create(Form(c.changes));
    EXPECT_EQ(plain.status, 303);
    EXPECT_EQ(plain.Header("Location"), std::string("/fiscal-register?err=") + c.key);
    auto dialog = Create(Form(c.changes), true);
    EXPECT_EQ(dialog.status, 400);
    EXPECT_EQ(dialog.Header("Content-Type"), "text/html; charset=utf-8");
    // The whole body is compared: the dialog gets the escaped text alone, not a page around it.
    EXPECT_EQ(dialog.body, tmpl::HTMLEscapeString(l10n::T("en", c.key)));
  }
  // Checked after the loop, so it covers all twenty requests.
  EXPECT_EQ(Entries(), 0);
  EXPECT_TRUE(AuditRows("fiscal_register_de").empty());
  // Follows the redirect's target by hand, to show that the key in the address ends up as readable
  // text on the page.
  auto shown = Get("/fiscal-register?err=fiscalregister.error.create", manager_token_);
  EXPECT_NE(shown.body.find(l10n::T("en", "fiscalregister.error.create").str()), std::string::npos);
}

TEST_F(FiscalRegisterTest, CreateDefaultsTheSystemTypeAndAnswersTheDialogOrTheForm) {
  auto dialog = Create(Form(), true);
  EXPECT_EQ(dialog.status, 200);
  EXPECT_EQ(dialog.Header("HX-Redirect"), "/fiscal-register");
  EXPECT_EQ(dialog.body, "");
  // The commissioning date equals the acquisition date, the earliest that create accepts.
  auto plain = Create(Form({{"register_id", "reg-b"}, {"eas_type", "PC-Kasse"}, {"commissioned_on", "2026-03-01"}}));
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.Header("Location"), "/fiscal-register");

  auto list = Listed();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].EasType, "Tablet-/App-Kassen-Systeme");
  // A blank commissioning date stays unset, even though create compares with the acquisition date
  // in its place.
  EXPECT_FALSE(list[0].CommissionedOn);
  EXPECT_EQ(list[1].EasType, "PC-Kasse");
  EXPECT_EQ(list[1].CommissionedOn.value_or(""), "2026-03-01");
  auto rows = AuditRows("fiscal_register_de_create");
  ASSERT_EQ(rows.size(), 2u);
  // Compared as sets, so the test does not depend on the order in which the audit rows come back.
  std::set<std::string> audited, created = {list[0].ID, list[1].ID};
  for (const auto& row : rows) {
    audited.insert(row.EntityID);
    EXPECT_EQ(row.EntityType, "fiscal_register_de");
    EXPECT_EQ(row.ActorID, manager_);
  }
  EXPECT_EQ(audited, created);
}

TEST_F(FiscalRegisterTest, DecommissionSetsTodayAndRefusesAnUnknownEntry) {
  ASSERT_EQ(Create(Form()).status, 303);
  std::string id = Listed().at(0).ID;
  auto unknown = PostForm("/api/fiscal-register/nope/decommission", manager_token_, {});
  EXPECT_EQ(unknown.Header("Location"), "/fiscal-register?err=fiscalregister.error.decommission");

  // Read before the request and worked out as todayLocal does, with the local offset. A UTC date
  // would differ for part of the day wherever the offset is not zero.
  Time now = clock::Now();
  CivilTime c = Civil(now, LocalOffsetSeconds(now));
  auto done = PostForm("/api/fiscal-register/" + id + "/decommission", manager_token_, {}, {"HX-Request: true"});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.Header("HX-Redirect"), "/fiscal-register");
  std::string today = fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  auto after = Listed().at(0).DecommissionedOn.value_or("");
  // The request may straddle midnight on a slow machine.
  Time later = clock::Now();
  CivilTime d = Civil(later, LocalOffsetSeconds(later));
  EXPECT_TRUE(after == today || after == fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day)) << after;
  auto rows = AuditRows("fiscal_register_de_decommission");
  // Exactly one row: the refused request for the unknown entry left none.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EntityID, id);
}

TEST_F(FiscalRegisterTest, AddressFormAnswersWithRedirectsOnly) {
  // The blanks around the street must be gone from the stored value. The HX-Request header is sent
  // to show that this route redirects with 303 all the same.
  auto ok = PostForm("/api/fiscal-register/locations/loc-a/address", manager_token_,
                     {{"street", " Markt 3 "}, {"postcode", "04109"}, {"city", "Leipzig"}}, {"HX-Request: true"});
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("Location"), "/fiscal-register");
  // Joined in SQL so that one comparison covers all three columns; a NULL in any of them makes the
  // whole result NULL and fails the check.
  auto row = fx_->db()
                 .QueryRow(ctx_, "SELECT address_street || '|' || address_postcode || '|' || address_city FROM "
                                 "stock_locations WHERE id = 'loc-a'")
                 .Get<std::string>();
  EXPECT_EQ(row.value_or(""), "Markt 3|04109|Leipzig");
  EXPECT_EQ(AuditRows("stock_location_address_update_de").at(0).EntityID, "loc-a");
  for (const char* path : {"/api/fiscal-register/locations/loc-none/address"}) {
    // The missing postcode and city read as empty and pass the field check, so the refusal comes
    // from the unknown location.
    auto bad = PostForm(path, manager_token_, {{"street", "x"}}, {"HX-Request: true"});
    EXPECT_EQ(bad.status, 303);
    EXPECT_EQ(bad.Header("Location"), "/fiscal-register?err=fiscalregister.address.error");
  }
}

// An entry, a decommission or an address the full disk cannot store is named
// as the storage failing: 507 with its text in the dialog, its banner on the
// page, where they said "could not be created", "decommissioned" or saved.
TEST_F(FiscalRegisterTest, AFullDiskIsNamedAsTheStorageFailing) {
  // Has to be stored before the disk fills, so that there is an entry to decommission.
  ASSERT_EQ(Create(Form()).status, 303);
  const std::string id = Listed().at(0).ID;
  // Entries are kept in plugin_storage and addresses in stock_locations, so both tables must
  // refuse writes.
  FillTheDiskFor("plugin_storage");
  FillTheDiskFor("stock_locations");
  EXPECT_TRUE(RefusedForTheDisk(Create(Form({{"register_id", "reg-b"}}), true), false));
  EXPECT_TRUE(RefusedForTheDisk(
      PostForm("/api/fiscal-register/" + id + "/decommission", manager_token_, {}, {"HX-Request: true"}), false));
  auto address = PostForm("/api/fiscal-register/locations/loc-a/address", manager_token_,
                          {{"street", "Markt 3"}, {"postcode", "04109"}, {"city", "Leipzig"}}, {"HX-Request: true"});
  EXPECT_EQ(address.Header("Location"), "/fiscal-register?err=common.error.storage");
  FreeTheDisk();
  // Only the first entry remains and it is still in use, so neither failed write left a trace.
  EXPECT_EQ(Entries(), 1);
  EXPECT_FALSE(Listed().at(0).DecommissionedOn);
}

TEST_F(FiscalRegisterTest, AFollowingTillShowsThePageAndRefusesEveryWrite) {
  // Created before the main till is set, since afterwards this request would be refused as well.
  ASSERT_EQ(Create(Form()).status, 303);
  std::string id = Listed().at(0).ID;
  // Set while the server runs: the handlers ask for the address on each request, so no restart is
  // needed.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.0.2.1:8080"));
  EXPECT_EQ(Get("/fiscal-register", manager_token_).status, 200);
  const std::string key = "fiscalregister.error.replica_use_primary";
  for (std::string path : {std::string("/api/fiscal-register"), "/api/fiscal-register/" + id + "/decommission",
                           std::string("/api/fiscal-register/locations/loc-a/address")}) {
    SCOPED_TRACE(path);
    // The create form goes to all three routes. Its fields do not matter, as the refusal comes
    // before any of them is read.
    auto plain = PostForm(path, manager_token_, Form());
    EXPECT_EQ(plain.Header("Location"), "/fiscal-register?err=" + key);
    auto dialog = PostForm(path, manager_token_, Form(), {"HX-Request: true"});
    EXPECT_EQ(dialog.status, 400);
    EXPECT_EQ(dialog.body, tmpl::HTMLEscapeString(l10n::T("en", key)));
  }
  EXPECT_EQ(Entries(), 1);
  EXPECT_FALSE(Listed().at(0).DecommissionedOn);
}

TEST_F(FiscalRegisterTest, PageGroupsByLocationWithTheNoLocationGroupLast) {
  Time now = clock::Now();
  // Uses offset 0 because withinLastMonth counts from midnight UTC. Three days ago is then between
  // 72 and 96 hours back, well inside the 744, while 40 and 45 days are well outside.
  auto day = [&](int days_ago) {
    CivilTime c = Civil(now - std::chrono::hours(24 * days_ago), 0);
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  };
  // Created in the reverse of the order expected on the page, so that order cannot come from the
  // order of creation.
  ASSERT_EQ(Create(Form({{"register_id", "reg-x"}, {"tse_serial", "TSE-X"}, {"acquired_on", day(40)}})).status, 303);
  ASSERT_EQ(Create(Form({{"register_id", "reg-b"}, {"tse_serial", "TSE-B"}, {"acquired_on", day(3)}})).status, 303);
  ASSERT_EQ(Create(Form({{"register_id", "reg-a"}, {"tse_serial", "TSE-A"}, {"acquired_on", day(45)}})).status, 303);
  // A till retired since still shows its entry under its stored name.
  Exec("UPDATE registers SET is_active = 0 WHERE id = 'reg-a'");
  auto page = Get("/fiscal-register", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(testing::AppearInOrder(page.body, {"Altstadt", "TSE-A", "Bahnhof", "TSE-B",
                                                 l10n::T("en", "fiscalregister.no_location").str(), "TSE-X"}));
  // Searched without a closing quote, which rules out any class that begins this way. The line
  // below includes the quote and so wants exactly this class.
  EXPECT_EQ(Between(page.body, "TSE-A", "</tr>").find("fiscal-register-due"), std::string::npos);
  EXPECT_NE(Between(page.body, "TSE-B", "</tr>").find("fiscal-register-due\""), std::string::npos);
  // The entry's JSON stands escaped in the markup, hence the encoded quotes.
  EXPECT_NE(page.body.find("&#34;register_name&#34;:&#34;Kasse A&#34;"), std::string::npos);
  // The picker offers only tills in use, so the retired one is missing here although its entry is
  // still listed above.
  std::string picker = Between(page.body, "data-register-picker", "</select>");
  EXPECT_EQ(picker.find("reg-a"), std::string::npos);
  EXPECT_NE(picker.find("reg-b"), std::string::npos);
  EXPECT_NE(page.body.find("value=\"Tablet-/App-Kassen-Systeme\""), std::string::npos);
}

TEST(WithinLastMonth, CountsFromMidnightUTCOfTheDate) {
  Time now = At("2026-04-01T00:00:00Z");
  struct Case {
    const char* date;
    // From the first of April, 2 March is 30 days back and 1 March exactly 31, both inside; 28
    // February is 32 days back. The date itself gives zero and counts, the next day is negative
    // and does not.
    bool want;
  } cases[] = {{"2026-03-02", true},  {"2026-03-01", true},  {"2026-02-28", false}, {"2026-04-01", true},
               {"2026-04-02", false}, {"2026-3-02", false},  {"", false}};
  for (const auto& c : cases) EXPECT_EQ(withinLastMonth(c.date, now), c.want) << c.date;
  // One second past the 31 days is already outside, so the limit is measured in time and not in
  // whole days.
  EXPECT_FALSE(withinLastMonth("2026-03-01", At("2026-04-01T00:00:01Z")));
}

TEST_F(FiscalRegisterTest, TheMenuOffersTheScreenInAGermanShopWithItsTaxPlugin) {
  struct Case {
    const char* name;
    std::string country;
    int active;  // -1: not installed
    // The link needs a German shop and the plug-in both installed and active; each case after the
    // first breaks one of these.
    bool want;
  } cases[] = {{"German shop, plug-in active", "DE", 1, true},
               {"plug-in switched off", "DE", 0, false},
               {"plug-in not installed", "DE", -1, false},
               {"Austrian shop", "AT", 1, false}};
  // The panel embeds its first destination: this screen alone is served here.
  deps_.Routes = ::cv::pages::testing::RoutesServing([](std::string_view href) { return href == "/fiscal-register"; });
  Exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
       "api_version, published_at) VALUES ('com.corvane.tax-de', '1.0.0', 'Tax DE', 'wasm', 'plugin.wasm', "
       "'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the row of the case before, so that "not installed" means no row at all and the
    // insert below cannot collide.
    Exec("DELETE FROM plugins");
    if (c.active >= 0) {
      Exec(fmt::format("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
                       "('com.corvane.tax-de', 'Tax DE', '1.0.0', 'plugin.wasm', 'wasm', {}, 'installed')",
                       c.active));
    }
    deps_.UpdateState([&](RuntimeState& s) { s.Country = c.country; });
    auto admin = Get("/admin", manager_token_);
    // The status is printed on failure, to tell a page that did not load from a menu without the
    // link.
    EXPECT_EQ(admin.body.find("href=\"/fiscal-register\"") != std::string::npos, c.want) << admin.status;
  }
}

}  // namespace
}  // namespace cv::pages::fiscalscreens
