/*
 * Runs the tax code methods of the catalog repository against a real database and checks both what
 * they return and what the rows hold afterwards. The fixture supplies the connection, the context
 * and a schema that already contains the standard, reduced and zero-rated codes, and the expected
 * values build on those rows. Listing, creating, updating and finding are called straight on the
 * database, while partial saves go through a helper that commits only on success.
 * SetStartingTaxCodes is not exercised here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/catalog/catalog_fixture_test.h"
#include "internal/catalog/json.h"

namespace cv::catalog {
namespace {

// Adds two helpers to the catalog fixture: one runs a partial save in its own transaction, the
// other reads a row back as text.
class CatalogTaxCodes : public CatalogTest {
 protected:
  // SaveTaxCodeTx in a transaction that commits on success.
  Result<TaxCodeSaveResult> Save(const TaxCodeSave& req, const TaxRateRefused& refused = nullptr) {
    auto tx = DB().Begin(ctx_);
    if (!tx) return Fail(tx.error());
    auto r = repo_.SaveTaxCode(ctx_, *tx, refused, req);
    // After a refusal the transaction is dropped without a commit, so a later read shows only what
    // was stored before the call.
    if (r) {
      if (auto st = tx->Commit(); !st) return Fail(st.error());
    }
    return r;
  }
  // Gives name, rate, takeaway rate and active flag joined by bars, for example "Standard
  // VAT|2000|null|1". COALESCE is needed because joining a NULL would turn the whole text into
  // NULL.
  std::string Row(std::string_view id) {
    return Text(
        "SELECT name || '|' || rate_basis_points || '|' || COALESCE(takeaway_rate_basis_points, 'null') || '|' "
        "|| is_active FROM tax_codes WHERE id = ?",
        id);
  }
};

// The three codes at 500 show the order within one rate: "B", "Reduced VAT", "b", since capitals
// sort before small letters. The retired code at 900 appears only in the full list, where it comes
// second, after the 2000 of the standard code.
TEST_F(CatalogTaxCodes, ListsAndReads) {
  Exec("INSERT INTO tax_codes (id, name, rate_basis_points) VALUES ('t1', 'b', 500), ('t2', 'B', 500)");
  Exec("INSERT INTO tax_codes (id, name, rate_basis_points, is_active) VALUES ('t3', 'Old~t3', 900, 0)");
  std::vector<std::string> names;
  auto active = repo_.ListTaxCodes(ctx_, DB());
  ASSERT_TRUE(active);
  for (const auto& v : *active) names.push_back(v.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Standard VAT", "B", "Reduced VAT", "b", "Zero-rated"}));
  auto all = repo_.ListAllTaxCodes(ctx_, DB()).value();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[1], (TaxCodeView{"t3", "Old", 900, std::nullopt, false})) << "retired, ending stripped";
  EXPECT_EQ(repo_.GetTaxCode(ctx_, DB(), "t3").value().Name, "Old");
  EXPECT_TRUE(Is(repo_.GetTaxCode(ctx_, DB(), "nope").error(), ErrTaxCodeNotFound));
  // An absent takeaway rate is written as null rather than left out, and ordered_json keeps the
  // keys in the order they were added, so the whole text can be compared.
  nlohmann::ordered_json j = all[1];
  EXPECT_EQ(j.dump(), R"({"id":"t3","name":"Old","rate_bp":900,"takeaway_rate_bp":null,"is_active":false})");
}

// Covers trimming, the unique name, the single-line rule and the rate limits for both methods. The
// updates reuse the code created first.
TEST_F(CatalogTaxCodes, CreateAndUpdate) {
  auto id = repo_.CreateTaxCode(ctx_, DB(), " standard vat ", 2000, 500);
  ASSERT_TRUE(id) << "names differing only in case coexist";
  EXPECT_EQ(Row(*id), "standard vat|2000|500|1");
  EXPECT_TRUE(Is(repo_.CreateTaxCode(ctx_, DB(), "Standard VAT", 1, std::nullopt).error(), ErrTaxCodeNameExists));
  EXPECT_TRUE(
      Is(repo_.CreateTaxCode(ctx_, DB(), "Tab\there", 1, std::nullopt).error(), catalogrules::ErrNameNotSingleLine));
  EXPECT_TRUE(Is(repo_.CreateTaxCode(ctx_, DB(), "Big", 10001, std::nullopt).error(), ErrTaxRateOutOfRange));
  // The main rate is valid here, so the refusal can only come from the takeaway rate.
  EXPECT_TRUE(Is(repo_.CreateTaxCode(ctx_, DB(), "Neg", 1000, -1).error(), ErrTaxRateOutOfRange));

  // The code was created with a takeaway rate of 500. Leaving it out of a full update clears it,
  // which the null in the next line confirms.
  ASSERT_TRUE(repo_.UpdateTaxCode(ctx_, DB(), *id, "Std", 1900, std::nullopt, false));
  EXPECT_EQ(Row(*id), "Std|1900|null|0");
  EXPECT_TRUE(
      Is(repo_.UpdateTaxCode(ctx_, DB(), *id, "Reduced VAT", 1, std::nullopt, true).error(), ErrTaxCodeNameExists));
  EXPECT_TRUE(Is(repo_.UpdateTaxCode(ctx_, DB(), "nope", "X", 1, std::nullopt, true).error(), ErrTaxCodeNotFound));
  EXPECT_TRUE(Is(repo_.UpdateTaxCode(ctx_, DB(), *id, "X", -5, std::nullopt, true).error(), ErrTaxRateOutOfRange));
}

TEST_F(CatalogTaxCodes, FindOrCreateByRate) {
  // Same rate as the standard code but with a takeaway rate, and an id that sorts before
  // "tax_std". A lookup that ignored the takeaway column would return "a1" for the plain 2000
  // below.
  Exec(
      "INSERT INTO tax_codes (id, name, rate_basis_points, takeaway_rate_basis_points) VALUES ('a1', 'With', 2000, "
      "700)");
  auto std20 = repo_.FindOrCreateTaxCode(ctx_, DB(), 2000, std::nullopt);
  ASSERT_TRUE(std20);
  EXPECT_EQ(std20->ID, "tax_std") << "only a NULL takeaway matches none";
  EXPECT_FALSE(std20->Created);
  EXPECT_EQ(repo_.FindOrCreateTaxCode(ctx_, DB(), 2000, 700).value().ID, "a1");

  Exec("UPDATE tax_codes SET is_active = 0 WHERE id = 'tax_red'");
  EXPECT_EQ(repo_.FindOrCreateTaxCode(ctx_, DB(), 500, std::nullopt).value().ID, "tax_red") << "retired codes count";

  // No stored code has this pair, so the first call creates one. The takeaway of 0 must survive as
  // 0, and the second call must find the same row by it.
  auto made = repo_.FindOrCreateTaxCode(ctx_, DB(), 550, 0);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->Created);
  EXPECT_EQ(Row(made->ID), "Imported 5.5% (takeaway 0%)|550|0|1");
  auto again = repo_.FindOrCreateTaxCode(ctx_, DB(), 550, 0);
  EXPECT_EQ(again.value().ID, made->ID);
  EXPECT_FALSE(again->Created);

  // Takes the name the import would generate for 1900 while holding another rate. The insert then
  // fails on the name, the second lookup by rate finds nothing, and the insert's error is what
  // comes back.
  Exec("INSERT INTO tax_codes (id, name, rate_basis_points) VALUES ('x', 'Imported 19%', 1)");
  auto clash = repo_.FindOrCreateTaxCode(ctx_, DB(), 1900, std::nullopt);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "create tax code: UNIQUE constraint failed: tax_codes.name");
  EXPECT_TRUE(Is(repo_.FindOrCreateTaxCode(ctx_, DB(), 10001, std::nullopt).error(), ErrTaxRateOutOfRange));
}

// The cases run through the checks that need only the request, then those that need the stored
// row, and last the unique name, which the write itself reports.
TEST_F(CatalogTaxCodes, SaveValidates) {
  auto rate = [](int64_t r) {
    return TaxCodeSave{"tax_std", false, std::nullopt, r, std::nullopt, false, std::nullopt};
  };
  // The main rate is valid in this helper, so the refusal has to come from the takeaway value.
  auto takeaway = [](int64_t r) { return TaxCodeSave{"tax_std", false, std::nullopt, 2000, r, false, std::nullopt}; };
  struct Case {
    TaxCodeSave req;
    std::string want;
  } cases[] = {
      {TaxCodeSave{" ", false, std::nullopt, 1, std::nullopt, false, std::nullopt}, "missing id"},
      {TaxCodeSave{"tax_std", false, std::string(" "), 1, std::nullopt, false, std::nullopt},
       "the tax code name must not be blank"},
      {rate(10001), "a tax rate must be between 0 and 10000 basis points"},
      {rate(-1), "a tax rate must be between 0 and 10000 basis points"},
      {takeaway(10001), "a tax rate must be between 0 and 10000 basis points"},
      {TaxCodeSave{"tax_std", false, std::nullopt, std::nullopt, 5, true, std::nullopt},
       "a takeaway rate cannot be both set and cleared"},
      {TaxCodeSave{"new", false, std::string("N"), 1, std::nullopt, false, std::nullopt}, "tax code not found"},
      {TaxCodeSave{"new", true, std::string("N"), std::nullopt, std::nullopt, false, std::nullopt},
       "a new tax code needs a name and a rate"},
      {TaxCodeSave{"tax_std", false, std::string("Reduced VAT"), std::nullopt, std::nullopt, false, std::nullopt},
       "tax code name already exists"},
      {TaxCodeSave{"tax_std", false, std::string("A\nB"), std::nullopt, std::nullopt, false, std::nullopt},
       catalogrules::ErrNameNotSingleLine.message()},
  };
  for (const auto& c : cases) {
    auto r = Save(c.req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(Row("tax_std"), "Standard VAT|2000|null|1") << "refusals write nothing";
  // 10000 is the highest rate allowed. It also shows that the helper's request is otherwise valid,
  // so its earlier refusals were about the rate.
  EXPECT_TRUE(Save(rate(10000)));
}

TEST_F(CatalogTaxCodes, SaveWrites) {
  // Sends back the values already stored. Changed lists what the request carried, so all four
  // fields appear although the row stays the same.
  auto all = Save(TaxCodeSave{"tax_std", false, std::string("Standard VAT"), 2000, 2000, false, true});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->Changed,
            (std::vector<std::string>{"name", "rate_basis_points", "takeaway_rate_basis_points", "active"}));
  EXPECT_FALSE(all->Created);
  EXPECT_EQ(Row("tax_std"), "Standard VAT|2000|null|1") << "a takeaway equal to the rate is stored as NULL";

  // Plants a name with a line break, which a save would refuse as new input, to show that stored
  // names are left alone when the request carries none.
  Exec("UPDATE tax_codes SET takeaway_rate_basis_points = 500, name = 'Old' || char(10) WHERE id = 'tax_std'");
  auto rateOnly = Save(TaxCodeSave{"tax_std", false, std::nullopt, 500, std::nullopt, false, std::nullopt});
  ASSERT_TRUE(rateOnly);
  EXPECT_EQ(rateOnly->Name, "Old\n") << "the stored name, as stored";
  EXPECT_EQ(Row("tax_std"), "Old\n|500|null|1") << "the stored takeaway now equals the rate";
  EXPECT_TRUE(Save(TaxCodeSave{"tax_std", false, std::string("Old"), std::nullopt, std::nullopt, false, std::nullopt}))
      << "the stored name sent back passes";

  // Only the flag is sent: the name, the rate and the missing takeaway rate must stay as they
  // were, and Changed must name nothing else.
  auto retire = Save(TaxCodeSave{"tax_red", false, std::nullopt, std::nullopt, std::nullopt, false, false});
  ASSERT_TRUE(retire);
  EXPECT_EQ(retire->Changed, std::vector<std::string>{"active"});
  EXPECT_EQ(Row("tax_red"), "Reduced VAT|500|null|0");

  auto created = Save(TaxCodeSave{"t-new", true, std::string(" Takeaway "), 1000, 500, false, std::nullopt});
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->Created);
  EXPECT_EQ(created->Name, "Takeaway");
  EXPECT_EQ(Row("t-new"), "Takeaway|1000|500|1");

  // The request carries only the new rate of 700. The callback refuses only if it also receives
  // the stored takeaway of 500, which proves that it is given the merged pair.
  auto refused = Save(TaxCodeSave{"t-new", false, std::nullopt, 700, std::nullopt, false, std::nullopt},
                      [](int64_t rate, std::optional<int64_t> takeaway) { return rate == 700 && takeaway == 500; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this tax rate is not allowed in the shop's country");
}

}  // namespace
}  // namespace cv::catalog
