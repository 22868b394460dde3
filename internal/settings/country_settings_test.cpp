/*
 * Exercises the country settings store against a real database. The fixture tests save through the
 * repository, then read rows back and compare an admin version counter and the row count to see
 * whether anything was written. States the repository refuses to create, such as a changed
 * customer-documents value on an existing row, are set up with direct SQL. Two further suites
 * stand outside the fixture: one carries an operator's row through the schema migrations, the
 * other looks up every built-in name key in the embedded translations.
 */
#include "internal/config/embedded_catalogue_test.h"
#include "internal/settings/country_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/i18n.h"
#include "internal/db/migrate.h"
#include "internal/dbtest/store_test.h"
#include "internal/settings/country_settings_internal.h"

namespace cv::settings {
namespace {

class CountrySettingsTest : public dbtest::StoreTest {
 protected:
  // A failed read is recorded as a test failure. A missing row is not, but comes back as a default
  // setting with an empty code, so the comparisons that follow fail without dereferencing nothing.
  CountrySetting Stored(std::string_view code) {
    auto got = repo_.Get(ctx_, DB(), code);
    EXPECT_TRUE(got) << got.error();
    return got && *got ? **got : CountrySetting{};
  }
  // No statement in CountrySettingsRepo names this counter, which makes it an independent sign
  // that a write reached the table.
  int64_t Generation() { return Count("SELECT generation FROM sync_admin_version WHERE id = 1"); }
  int64_t Rows() { return Count("SELECT COUNT(*) FROM country_settings"); }

  CountrySettingsRepo repo_;
};

// Passes validation for any well-formed code, with the archive minimum exactly at the floor. The
// name key is left empty so that tests can see it filled from the built-in entry.
CountrySetting valid(std::string code) {
  return {.Code = std::move(code), .Currency = "EUR", .TaxRateBP = 2000, .TaxInclusive = true,
          .ArchiveMinDays = 3650};
}

TEST_F(CountrySettingsTest, ValidationRefusesBadRowsAndWritesNothing) {
  struct Case {
    std::string code;
    int64_t rate = 2000;
    int64_t days = 3650;
    std::string name_key;
    std::string err;  // empty: saved
    std::string stored_code = "";
    std::string stored_key = "";
  } cases[] = {
      {.code = " gb ", .stored_code = "GB", .stored_key = "setup.country.gb"},
      {.code = "g-b", .err = R"(country code "G-B" must contain only letters and digits)"},
      {.code = "abcdefghi", .err = R"(country code "ABCDEFGHI" is longer than 8 characters)"},
      {.code = "ab-defghi", .err = R"(country code "AB-DEFGHI" is longer than 8 characters)"},
      {.code = "  ", .err = "country code is required"},
      {.code = "OTHER", .stored_code = "OTHER", .stored_key = "setup.country.other"},
      {.code = "X1", .rate = 10000, .stored_code = "X1"},
      {.code = "X1", .rate = 10001, .err = "tax rate 10001 bp is above the 10000 bp (100%) maximum"},
      {.code = "X1", .rate = -1, .err = "tax rate must not be negative (got -1 bp)"},
      {.code = "X2", .days = 3651, .stored_code = "X2"},
      {.code = "x2",
       .days = 3649,
       .err = "archive retention for X2 must be at least 3650 days (ADR-0040's global floor); raising it is "
              "allowed, lowering it is not"},
      {.code = "pt", .stored_code = "PT", .stored_key = "setup.country.pt"},
      {.code = "XK", .stored_code = "XK", .stored_key = ""},
      {.code = "XK", .name_key = "my.key", .stored_code = "XK", .stored_key = "my.key"},
  };
  // The cases share one database and build on each other: XK is first stored without a key, and
  // the next case updates that same row to "my.key".
  for (const auto& c : cases) {
    CountrySetting s = valid(c.code);
    s.TaxRateBP = c.rate;
    s.ArchiveMinDays = c.days;
    s.NameKey = c.name_key;
    // Taken anew for each case, because every earlier save has moved the counter.
    int64_t before = Generation();
    int64_t rows = Rows();
    auto st = repo_.Upsert(ctx_, DB(), s);
    if (!c.err.empty()) {
      ASSERT_FALSE(st) << c.code;
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_EQ(Generation(), before) << c.code << ": nothing written";
      EXPECT_EQ(Rows(), rows);
      continue;
    }
    ASSERT_TRUE(st) << c.code << ": " << st.error();
    // Reads with the raw code, so " gb " has to be normalised by Get as well as by Upsert to reach
    // the same row.
    CountrySetting got = Stored(c.code);
    EXPECT_EQ(got.Code, c.stored_code);
    EXPECT_EQ(got.NameKey, c.stored_key) << c.code;
    EXPECT_EQ(got.TaxRateBP, c.rate);
    EXPECT_EQ(got.ArchiveMinDays, c.days);
    EXPECT_EQ(got.Currency, "EUR");
    EXPECT_EQ(Generation(), before + 1) << c.code << ": one write, one step of the admin fingerprint";
  }
}

TEST_F(CountrySettingsTest, FreshListIsTheBuiltinCountriesInByteOrder) {
  auto list = repo_.List(ctx_, DB());
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> codes;
  for (const auto& s : *list) codes.push_back(s.Code);
  EXPECT_THAT(codes, ::testing::ElementsAre("AE", "DE", "ES", "FR", "GB", "IN", "IR", "IT", "NL", "OTHER", "PK", "PT",
                                            "SA", "TR", "US"));
  // The seeded rows are the compiled ones but for their epoch timestamp.
  auto builtins = BuiltinCountryDefaults();
  // Equal sizes together with a match for every built-in mean the database holds no further
  // country.
  ASSERT_EQ(builtins.size(), list->size());
  for (auto b : builtins) {
    // The comparison covers every field, and the compiled entries carry an empty timestamp, so the
    // seeded one is put in first.
    b.UpdatedAt = "1970-01-01T00:00:00Z";
    EXPECT_EQ(Stored(b.Code), b) << b.Code;
  }
  EXPECT_EQ(builtins.front().Code, "GB");
  EXPECT_EQ(builtins.back().Code, "OTHER");
}

TEST_F(CountrySettingsTest, CustomerDocumentsSurviveEverySave) {
  CountrySetting pt = valid("PT");
  // PT is already seeded, so this takes the update branch, which leaves the documents column
  // alone.
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), pt));
  EXPECT_EQ(Stored("PT").ShadowCustomerDocuments, "forbidden");
  pt.ShadowCustomerDocuments = "allowed";  // the caller's value is ignored
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), pt));
  EXPECT_EQ(repo_.ShadowCustomerDocuments(ctx_, DB(), " pt ").value(), "forbidden");

  // An operator's stored value on a built-in row also stays.
  Exec("UPDATE country_settings SET shadow_customer_documents = 'forbidden' WHERE code = 'GB'");
  // The built-in value for GB is "allowed", so a save that wrote the column would show up here.
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), valid("GB")));
  EXPECT_EQ(Stored("GB").ShadowCustomerDocuments, "forbidden");

  CountrySetting xk = valid("XK");
  xk.ShadowCustomerDocuments = "forbidden";
  // XK has no row yet, so this is an insert. Even then the caller's "forbidden" gives way to the
  // default for a country outside the table.
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), xk));
  EXPECT_EQ(Stored("XK").ShadowCustomerDocuments, "allowed");
  EXPECT_FALSE(Stored("XK").IsBuiltin);
  EXPECT_EQ(repo_.ShadowCustomerDocuments(ctx_, DB(), "ZZ").value(), std::nullopt);

  EXPECT_TRUE(BuiltinShadowDocumentsForbidden("pt"));
  EXPECT_TRUE(BuiltinShadowDocumentsForbidden(" PT "));
  // The GB row holds "forbidden" at this point. The answer is still false because this function
  // reads the compiled table and not the database.
  EXPECT_FALSE(BuiltinShadowDocumentsForbidden("GB"));
  EXPECT_FALSE(BuiltinShadowDocumentsForbidden("XK"));
}

TEST_F(CountrySettingsTest, DeleteRestoresBuiltinsAndRemovesCustomRows) {
  CountrySetting gb = *builtinCountryDefault("GB");
  gb.TaxRateBP = 1750;
  gb.DefaultLocale = "cy-GB";
  gb.CurrencySymbol = "GBP";
  gb.ArchiveMinDays = 4000;
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), gb));
  // Set by direct SQL, since Upsert would leave the existing value in place.
  Exec("UPDATE country_settings SET shadow_customer_documents = 'forbidden' WHERE code = 'GB'");
  int64_t before = Generation();
  // Every field changed above differs from its built-in value, so each one shows whether the reset
  // reached it.
  ASSERT_TRUE(repo_.Delete(ctx_, DB(), " gb "));
  CountrySetting got = Stored("GB");
  EXPECT_EQ(got.TaxRateBP, 2000);
  EXPECT_EQ(got.DefaultLocale, "en-GB");
  EXPECT_EQ(got.CurrencySymbol, "£");
  EXPECT_EQ(got.ArchiveMinDays, 3650);
  EXPECT_EQ(got.ShadowCustomerDocuments, "allowed");
  EXPECT_TRUE(got.IsBuiltin);
  EXPECT_NE(got.UpdatedAt, "1970-01-01T00:00:00Z");
  // Only growth is asked for, because restoring a built-in runs two statements on the row.
  // Removing the custom row below is a single statement and must count exactly one step.
  EXPECT_GT(Generation(), before);

  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), valid("XK")));
  before = Generation();
  ASSERT_TRUE(repo_.Delete(ctx_, DB(), "xk"));
  EXPECT_EQ(repo_.Get(ctx_, DB(), "XK").value(), std::nullopt);
  EXPECT_EQ(Generation(), before + 1);

  int64_t rows = Rows();
  EXPECT_TRUE(repo_.Delete(ctx_, DB(), "NOPE"));
  EXPECT_EQ(Rows(), rows);
  // The fifteen seeded countries remain: GB was reset and not removed, XK is gone again, and the
  // unknown code changed nothing.
  EXPECT_EQ(Rows(), 15);
}

TEST_F(CountrySettingsTest, DeleteOfABuiltinIsAllOrNothing) {
  CountrySetting pt = *builtinCountryDefault("PT");
  // Differs from the built-in 2300, so finding 600 after the failed delete proves the first
  // statement was rolled back.
  pt.TaxRateBP = 600;
  ASSERT_TRUE(repo_.Upsert(ctx_, DB(), pt));
  Exec("UPDATE country_settings SET shadow_customer_documents = 'allowed' WHERE code = 'PT'");
  // The second statement fails: the restored values must not stay behind.
  Exec("CREATE TRIGGER fail_restore BEFORE UPDATE OF shadow_customer_documents ON country_settings "
       "BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
  // The trigger fires only for an UPDATE that names the documents column. The upsert's conflict
  // clause does not name it, so the first statement succeeds and the second one aborts.
  auto st = repo_.Delete(ctx_, DB(), "PT");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("restore shadow_customer_documents for PT: "));
  EXPECT_EQ(Stored("PT").TaxRateBP, 600);
  Exec("DROP TRIGGER fail_restore");
  // The same call succeeds once the trigger is gone, so the failed attempt left nothing that
  // blocks a retry.
  ASSERT_TRUE(repo_.Delete(ctx_, DB(), "PT"));
  EXPECT_EQ(Stored("PT").TaxRateBP, 2300);
  EXPECT_EQ(Stored("PT").ShadowCustomerDocuments, "forbidden");
}

TEST_F(CountrySettingsTest, ReadFailuresNameTheOperation) {
  // Without the table every statement fails, which reaches each method's error path.
  Exec("DROP TABLE country_settings");
  EXPECT_THAT(repo_.List(ctx_, DB()).error().message(), ::testing::StartsWith("list country settings: "));
  // The double space is expected: Get quotes the code as given, with its leading blank. Upsert
  // below names the normalised GB instead.
  EXPECT_THAT(repo_.Get(ctx_, DB(), " gb").error().message(), ::testing::StartsWith("get country setting  gb: "));
  EXPECT_THAT(repo_.ShadowCustomerDocuments(ctx_, DB(), "gb").error().message(),
              ::testing::StartsWith("read shadow_customer_documents for gb: "));
  EXPECT_THAT(repo_.Upsert(ctx_, DB(), valid("gb")).error().message(),
              ::testing::StartsWith("upsert country setting GB: "));
}

}  // namespace
}  // namespace cv::settings

namespace cv::settings {
namespace {

// A shop that made its own PT row before Portugal was built in keeps its
// values; the row only becomes built-in (and, once the column exists, forbidden).
TEST(CountrySettingsMigrations, AnOperatorsPortugalRowKeepsItsValues) {
  // A blank key counts as unset in the migration, so two spaces are replaced just like an empty
  // key, while a real key stays.
  struct Case {
    std::string name_key;
    std::string want_key;
  } cases[] = {{"", "setup.country.pt"}, {"  ", "setup.country.pt"}, {"my.portugal", "my.portugal"}};
  for (const auto& c : cases) {
    dbtest::TempDir dir;
    auto d = db::openRaw(dir.Join("db.sqlite"));
    ASSERT_TRUE(d) << d.error();
    // Stops at a schema where PT is not yet built in and the documents column does not exist, so
    // the operator's row can be inserted first. The later call with 0 carries on past both
    // changes.
    ASSERT_TRUE(db::migrateUpTo(**d, 50));
    Context ctx;
    ASSERT_TRUE((*d)->Exec(ctx,
                           "INSERT INTO country_settings (code, name_key, currency, tax_rate_bp, archive_min_days, "
                           "updated_at) VALUES ('PT', ?, 'PTE', 1700, 4000, '2026-01-01T00:00:00Z')",
                           c.name_key));
    ASSERT_TRUE(db::migrateUpTo(**d, 0));
    auto got = CountrySettingsRepo().Get(ctx, **d, "PT");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->NameKey, c.want_key);
    EXPECT_TRUE((*got)->IsBuiltin);
    // Currency, rate and archive minimum all differ from the built-in EUR, 2300 and 3650, so an
    // overwrite by the migration could not go unnoticed.
    EXPECT_EQ((*got)->Currency, "PTE");
    EXPECT_EQ((*got)->TaxRateBP, 1700);
    EXPECT_EQ((*got)->ArchiveMinDays, 4000);
    EXPECT_EQ((*got)->ShadowCustomerDocuments, "forbidden");
    (*d)->Close();
  }
}

}  // namespace
}  // namespace cv::settings

namespace cv::settings {
namespace {

TEST(CountrySettingsNames, EveryBuiltinCountryIsNamedInEveryLanguage) {
  auto cat = config::testing::EmbeddedCatalogue();
  ASSERT_TRUE(cat) << cat.error();
  for (const auto& c : BuiltinCountryDefaults()) {
    // A country added to the built-in table needs its name in every available locale, or this
    // fails and prints the locale and key.
    for (const auto& locale : (*cat)->Available()) {
      EXPECT_TRUE((*cat)->Lookup(locale, c.NameKey)) << locale << " " << c.NameKey;
    }
  }
}

}  // namespace
}  // namespace cv::settings
