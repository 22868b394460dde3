/*
 * Checks the tax codes screen at two levels: the rate parser by direct calls, and the routes by
 * requests to a served router over a test database. The fixture puts in three known codes, and
 * Codes() writes the whole table as one line of text, so a test can compare everything stored
 * after a save or a refusal. kBefore is that line for the untouched table. Refusals are compared
 * with the translated message for their key, which ties each test to the reason and not just to
 * the status.
 */
#include "internal/pages/catalogscreens/tax_codes_page.h"

#include <gtest/gtest.h>

#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::catalogscreens {
namespace {

using testing::Fields;

TEST(TaxCodesPercent, ReadsTheTypedRate) {
  // The bounds 0 and 100 are both allowed, leading zeros and outer spaces are ignored, and the
  // separator may end the text. One decimal counts as tenths: "7,5" is 750, while "0,05" is 5.
  const std::pair<const char*, int64_t> kAccepted[] = {
      {"20", 2000}, {"7,5", 750}, {"10.70", 1070}, {"5.", 500},  {"0", 0},        {"100", 10000},
      {" 19 ", 1900}, {"007", 700}, {"0,05", 5},   {"99.99", 9999}, {"100.00", 10000}, {"000100", 10000},
  };
  for (const auto& [text, bp] : kAccepted) {
    auto got = parsePercentToBP(text);
    // ASSERT rather than EXPECT, since the next line reads the value and there is none after a
    // failure.
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, bp) << text;
  }
  // "100.01" is the first step past the top. A digit must stand before the separator, a third
  // decimal is refused rather than rounded, and a space inside the number is not skipped. An
  // Arabic digit is refused too, although the page shows such digits.
  for (const char* text : {"100.01", "1000", ",5", ".5", "-5", "+5", "7.125", "1.2.3", "7,5,0", "", "  ", "abc",
                           "5%", "1e2", "19 5", "٥", "100.5"}) {
    auto got = parsePercentToBP(text);
    // The text after << is evaluated only when the assertion fails, which is when got holds a
    // value to print.
    ASSERT_FALSE(got) << text << " gave " << *got;
    EXPECT_EQ(got.error().message(), "invalid rate") << text;
  }
}

// Serves the tax code routes over three codes chosen to differ: Standard has a takeaway rate,
// Reduced has none, and Old is inactive.
class TaxCodesPageTest : public testing::PagesTest {
 protected:
  // The base SetUp must run first, as the lines below use its database and router. The settings
  // store is in place before the routes are registered, and the routes before Serve.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerTaxCodes(router_, deps_);
    Serve();
    // Codes() prints every row, so any code already in the table would upset the comparisons.
    Exec("DELETE FROM tax_codes");
    Exec("INSERT INTO tax_codes (id, name, rate_basis_points, takeaway_rate_basis_points, is_active) VALUES "
         "('tc-std', 'Standard', 1900, 700, 1), ('tc-red', 'Reduced', 700, NULL, 1), ('tc-old', 'Old', 1600, NULL, 0)");
  }
  // ASSERT_TRUE leaves only this helper when the SQL fails; the calling test is marked as failed
  // but runs on.
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // admitSave reads the current state on each save, so a test can change the country between
  // requests while the server runs.
  void SetCountry(std::string country) {
    deps_.UpdateState([&](RuntimeState& s) { s.Country = country; });
  }
  // Every code as "name=rate/takeaway/active", by name.
  std::string Codes() {
    // The inner SELECT sorts by name so that the joined text has a fixed order. coalesce is needed
    // because joining text with NULL gives NULL, and group_concat skips NULL: a code without a
    // takeaway rate would drop out of the line. Reduced comes out as "Reduced=700/-/1".
    return fx_->db()
        .QueryRow(ctx_,
                  "SELECT group_concat(c, ' ') FROM (SELECT name || '=' || rate_basis_points || '/' || "
                  "coalesce(takeaway_rate_basis_points, '-') || '/' || is_active AS c FROM tax_codes ORDER BY name)")
        .Get<std::string>()
        .value_or("<none>");
  }
  static std::string Msg(std::string_view key, std::string_view lang = "en") {
    return std::string(l10n::T(lang, key).str());
  }
};

// The three codes as SetUp inserts them, in name order. A refused save must leave exactly this.
constexpr const char* kBefore = "Old=1600/-/0 Reduced=700/-/1 Standard=1900/700/1";

// Runs each save as a manager and checks the status, the body and the whole table afterwards. The
// cases cover trimmed names, both decimal separators, the German rate rule on create and on
// update, and the ways the active flag can arrive.
TEST_F(TaxCodesPageTest, SavesFollowTheRules) {
  struct Case {
    std::string name;
    // Put into the state before the request. " de " and "de" are there to show that case and outer
    // spaces do not matter to the rate rule.
    std::string country;
    std::string path;
    // A list of pairs and not a map, since one case sends isActive twice, "0" and then "1".
    Fields form;
    int status;
    std::string answer;  // message key of a refusal; empty for the table
    // The full table after the request, so a case also proves that the other codes were left
    // alone.
    std::string codes_after;
  } cases[] = {
      {"create", "GB", "/api/catalog/tax-codes", {{"name", "  Café  "}, {"rate", "20"}, {"takeawayRate", "5,5"}}, 200, "",
       "Café=2000/550/1 Old=1600/-/0 Reduced=700/-/1 Standard=1900/700/1"},
      {"a takeaway rate equal to the rate is none", "GB", "/api/catalog/tax-codes",
       {{"name", "Flat"}, {"rate", "12.5"}, {"takeawayRate", "12,50"}}, 200, "",
       "Flat=1250/-/1 Old=1600/-/0 Reduced=700/-/1 Standard=1900/700/1"},
      {"a rate of 100", "", "/api/catalog/tax-codes", {{"name", "All"}, {"rate", "100"}}, 200, "",
       "All=10000/-/1 Old=1600/-/0 Reduced=700/-/1 Standard=1900/700/1"},
      {"no name", "GB", "/api/catalog/tax-codes", {{"name", "  "}, {"rate", "20"}}, 400, "taxcodes.err.name_required",
       kBefore},
      {"a rate past 100", "GB", "/api/catalog/tax-codes", {{"name", "X"}, {"rate", "100.5"}}, 400,
       "taxcodes.err.invalid_rate", kBefore},
      {"no rate", "GB", "/api/catalog/tax-codes", {{"name", "X"}}, 400, "taxcodes.err.invalid_rate", kBefore},
      {"a bad takeaway rate", "GB", "/api/catalog/tax-codes", {{"name", "X"}, {"rate", "20"}, {"takeawayRate", "-5"}},
       400, "taxcodes.err.invalid_rate", kBefore},
      {"a name taken", "GB", "/api/catalog/tax-codes", {{"name", "Reduced"}, {"rate", "5"}}, 400,
       "taxcodes.err.duplicate_name", kBefore},
      {"a name with a line break", "GB", "/api/catalog/tax-codes", {{"name", "Two\nlines"}, {"rate", "5"}}, 400,
       "common.error.name_invalid_characters", kBefore},
      {"a name with a bidi control", "GB", "/api/catalog/tax-codes", {{"name", "VAT\u202e"}, {"rate", "5"}}, 400,
       "common.error.name_invalid_characters", kBefore},
      {"German 19 and 7", "DE", "/api/catalog/tax-codes", {{"name", "Food"}, {"rate", "19"}, {"takeawayRate", "7"}},
       200, "", "Food=1900/700/1 Old=1600/-/0 Reduced=700/-/1 Standard=1900/700/1"},
      {"German 10.7", " de ", "/api/catalog/tax-codes", {{"name", "Farm"}, {"rate", "10,7"}}, 200, "",
       "Farm=1070/-/1 Old=1600/-/0 Reduced=700/-/1 Standard=1900/700/1"},
      {"German 19.5 parses but is refused", "DE", "/api/catalog/tax-codes", {{"name", "X"}, {"rate", "19.5"}}, 400,
       "taxcodes.err.rate_not_de_fiscal", kBefore},
      {"German takeaway 8", "de", "/api/catalog/tax-codes", {{"name", "X"}, {"rate", "19"}, {"takeawayRate", "8"}},
       400, "taxcodes.err.rate_not_de_fiscal", kBefore},
      {"German rule on an update", "DE", "/api/catalog/tax-codes/update",
       {{"id", "tc-red"}, {"name", "Reduced"}, {"rate", "8"}}, 400, "taxcodes.err.rate_not_de_fiscal", kBefore},
      {"Austria has no rate rule", "AT", "/api/catalog/tax-codes", {{"name", "AT"}, {"rate", "13"}}, 200, "",
       "AT=1300/-/1 Old=1600/-/0 Reduced=700/-/1 Standard=1900/700/1"},
      {"edit", "GB", "/api/catalog/tax-codes/update",
       {{"id", "tc-red"}, {"name", "Reduced rate"}, {"rate", "5"}, {"takeawayRate", ""}}, 200, "",
       "Old=1600/-/0 Reduced rate=500/-/1 Standard=1900/700/1"},
      {"edit drops the takeaway rate", "GB", "/api/catalog/tax-codes/update",
       {{"id", "tc-std"}, {"name", "Standard"}, {"rate", "19"}, {"takeawayRate", "19"}}, 200, "",
       "Old=1600/-/0 Reduced=700/-/1 Standard=1900/-/1"},
      {"deactivate keeps the rest", "GB", "/api/catalog/tax-codes/update",
       {{"id", "tc-std"}, {"name", "Standard"}, {"rate", "19"}, {"takeawayRate", "7"}, {"isActive", "0"}}, 200, "",
       "Old=1600/-/0 Reduced=700/-/1 Standard=1900/700/0"},
      {"the ticked box after the hidden zero", "GB", "/api/catalog/tax-codes/update",
       {{"id", "tc-old"}, {"name", "Old"}, {"rate", "16"}, {"isActive", "0"}, {"isActive", "1"}}, 200, "",
       "Old=1600/-/1 Reduced=700/-/1 Standard=1900/700/1"},
      {"no active value at all is active", "GB", "/api/catalog/tax-codes/update",
       {{"id", "tc-old"}, {"name", "Old"}, {"rate", "16"}}, 200, "", "Old=1600/-/1 Reduced=700/-/1 Standard=1900/700/1"},
      {"rename onto another code", "GB", "/api/catalog/tax-codes/update",
       {{"id", "tc-red"}, {"name", "Standard"}, {"rate", "7"}}, 400, "taxcodes.err.duplicate_name", kBefore},
      {"a deleted code", "GB", "/api/catalog/tax-codes/update", {{"id", "tc-gone"}, {"name", "Gone"}, {"rate", "7"}},
       404, "taxcodes.err.not_found", kBefore},
  };
  // The cases share one server and one database, so each starts by putting the table back; without
  // that, a code made by one case would show up in codes_after of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away what earlier cases created. The three fixed codes keep their ids through every
    // edit, so they can be restored by id.
    Exec("DELETE FROM tax_codes WHERE id NOT IN ('tc-std', 'tc-red', 'tc-old')");
    Exec("UPDATE tax_codes SET name = 'Standard', rate_basis_points = 1900, takeaway_rate_basis_points = 700, "
         "is_active = 1 WHERE id = 'tc-std'");
    Exec("UPDATE tax_codes SET name = 'Reduced', rate_basis_points = 700, takeaway_rate_basis_points = NULL, "
         "is_active = 1 WHERE id = 'tc-red'");
    Exec("UPDATE tax_codes SET name = 'Old', rate_basis_points = 1600, takeaway_rate_basis_points = NULL, "
         "is_active = 0 WHERE id = 'tc-old'");
    SetCountry(c.country);
    auto res = PostForm(c.path, manager_token_, c.form, {"HX-Request: true"});
    // EXPECT lets the remaining checks and cases run after a mismatch, and SCOPED_TRACE names the
    // case in the report.
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.answer.empty()) {
      // A successful save answers with the table partial alone: its id must be there and a page
      // around it must not.
      EXPECT_NE(res.body.find("id=\"tax-codes-table\""), std::string::npos) << res.body;
      EXPECT_EQ(res.body.find("<html"), std::string::npos);
    } else {
      // rfind with position 0 tests only the start, so a charset after the type does not matter.
      EXPECT_EQ(res.Header("Content-Type").rfind("text/plain", 0), 0u);
      EXPECT_EQ(res.body, Msg(c.answer) + "\n");
    }
    // Checked for refusals as well: a save that answers 400 or 404 must not have changed a row.
    EXPECT_EQ(Codes(), c.codes_after);
  }
}

// Covers the checks in admitSave that come before the fields of the form, and the page's own check
// of the right.
TEST_F(TaxCodesPageTest, RefusesWithoutTheRightAnIDOrTheMainTill) {
  // The form itself is valid, so the missing right is the only ground for the 403.
  auto cashier = PostForm("/api/catalog/tax-codes", cashier_token_, {{"name", "X"}, {"rate", "5"}});
  EXPECT_EQ(cashier.status, 403);
  EXPECT_EQ(cashier.body, Msg("common.error.manager_or_admin_required") + "\n");
  auto page = Get("/catalog/tax-codes", cashier_token_);
  EXPECT_EQ(page.status, 403);
  // The page's refusal is searched for the message, while the save's must equal it.
  EXPECT_NE(page.body.find(Msg("common.error.manager_or_admin_required")), std::string::npos);
  // The id comes before the other fields.
  auto no_id = PostForm("/api/catalog/tax-codes/update", manager_token_, {{"id", " "}, {"name", ""}, {"rate", "x"}});
  EXPECT_EQ(no_id.status, 400);
  // All three fields are bad here, yet only the id is named. This line is fixed text and not a
  // translated message.
  EXPECT_EQ(no_id.body, "id required\n");
  // An answer in the request's language.
  auto ar = PostForm("/api/catalog/tax-codes?lang=ar", manager_token_, {{"name", ""}, {"rate", "5"}});
  EXPECT_EQ(ar.status, 400);
  EXPECT_EQ(ar.body, Msg("taxcodes.err.name_required", "ar") + "\n");
  // A following till takes its codes from its main till.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://127.0.0.1:9"));
  auto following = PostForm("/api/catalog/tax-codes", manager_token_, {{"name", "Local"}, {"rate", "5"}});
  EXPECT_EQ(following.status, 409);
  EXPECT_EQ(following.body, Msg("catalog.error.item_replica_use_primary") + "\n");
  // One comparison covers all the refused saves above, as any stored change would still show.
  EXPECT_EQ(Codes(), kBefore);
}

// 507 with the storage text, as every other write the full disk stops.
TEST_F(TaxCodesPageTest, AFullDiskIsSaidAsSuchAndStoresNothing) {
  // Must come after SetUp has inserted its rows, which need the same table to accept writes.
  FillTheDiskFor("tax_codes");
  // Both forms would be accepted on a disk with room, and the update really changes the rate from
  // 700 to 500, so the disk is the only thing that can stop them.
  for (const auto& [path, form] : std::vector<std::pair<std::string, Fields>>{
           {"/api/catalog/tax-codes", {{"name", "New"}, {"rate", "5"}}},
           {"/api/catalog/tax-codes/update", {{"id", "tc-red"}, {"name", "Reduced"}, {"rate", "5"}}}}) {
    EXPECT_TRUE(RefusedForTheDisk(PostForm(path, manager_token_, form), false)) << path;
  }
  EXPECT_EQ(Codes(), kBefore);
}

TEST_F(TaxCodesPageTest, ListsEveryCodeWithItsRates) {
  // 1050 gives a rate with a decimal, so the locale's separator is tested too, and it falls
  // between Old at 1600 and Reduced at 700 to test the order. is_active is left to the column's
  // default.
  Exec("INSERT INTO tax_codes (id, name, rate_basis_points, takeaway_rate_basis_points) VALUES "
       "('tc-a', 'A half', 1050, NULL)");
  auto page = Get("/catalog/tax-codes?lang=ar", manager_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  // Sent without the HX-Request header, so the answer is a full page.
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // The search is kept to the table, so the same words elsewhere on the page cannot satisfy it.
  std::string shown = testing::ShownText(Between(page.body, "id=\"tax-codes-table\"", "</table>"));
  // Highest rate first, then by name; Arabic digits and percent sign; a dash without a takeaway rate.
  EXPECT_TRUE(testing::AppearInOrder(shown, {"Standard", "١٩", "٧", "Old", "١٦", "—", "A half", "١٠٫٥", "Reduced"}))
      << shown;
  // A row's toggle sends what the row holds and the flag it sets.
  std::string old_row = Between(page.body, "data-name=\"Old\"", "</tr>");
  // Old is inactive, so its toggle sends "1". The JSON stands escaped in the HTML, hence &#34; for
  // each quote.
  EXPECT_NE(old_row.find("&#34;isActive&#34;:&#34;1&#34;"), std::string::npos) << old_row;
  // Plain digits even on the Arabic page: the rate is sent back to the parser, which refuses
  // Arabic digits.
  EXPECT_NE(old_row.find("&#34;rate&#34;:&#34;16&#34;"), std::string::npos) << old_row;
  EXPECT_NE(old_row.find(Msg("taxcodes.reactivate", "ar")), std::string::npos);
  // The opposite case: an active code with a takeaway rate, which the toggle must carry along or
  // the save would drop it.
  std::string std_row = Between(page.body, "data-name=\"Standard\"", "</tr>");
  EXPECT_NE(std_row.find("&#34;takeawayRate&#34;:&#34;7&#34;"), std::string::npos) << std_row;
  EXPECT_NE(std_row.find(Msg("taxcodes.deactivate", "ar")), std::string::npos);

  // The catalogue shell's dialog asks for the content alone.
  auto fragment = Get("/catalog/tax-codes", manager_token_, {"HX-Request: true"});
  ASSERT_EQ(fragment.status, 200);
  // The same address as above; the header alone turns the full page into a fragment.
  EXPECT_EQ(fragment.body.find("<html"), std::string::npos);
  EXPECT_NE(fragment.body.find("data-testid=\"tax-codes-page\""), std::string::npos);
  EXPECT_EQ(fragment.body.find("href=\"/catalog\" aria-label"), std::string::npos) << "no back link in the dialog";
}

}  // namespace
}  // namespace cv::pages::catalogscreens
