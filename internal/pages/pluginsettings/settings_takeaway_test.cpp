/*
 * Checks both directions of the takeaway table: stored JSON to rows, and posted rows to a rate
 * map. Rows are flattened to one line of text, so their order, names and each percent field are
 * compared together.
 */
#include "internal/pages/pluginsettings/settings_takeaway.h"

#include <gtest/gtest.h>

namespace cv::pages::pluginsettings {
namespace {

// Only "red" has a takeaway rate of its own, so only its row gets a placeholder, 7.5 from 750.
const std::vector<catalog::TaxCodeView> kCodes = {
    {.ID = "std", .Name = "Standard", .RateBP = 1900, .IsActive = true},
    {.ID = "red", .Name = "Reduced", .RateBP = 700, .TakeawayRateBP = 750, .IsActive = true},
};

// "bad=" appears only for a stored rate out of range, and "ordinary field" stands for no table at
// all.
std::string rows(std::string_view stored, const std::vector<catalog::TaxCodeView>& codes = kCodes) {
  auto r = buildTaxOverrideRows(stored, codes, "en");
  if (!r) return "ordinary field";
  std::string out;
  for (const auto& row : *r) {
    out += (out.empty() ? "" : " | ") + row.TaxCodeID + " " + row.Name + (row.Orphan ? " orphan" : "") + " dine=" +
           row.DineInPercent + " in=" + row.OverridePercent + " ph=" + row.PlaceholderPercent +
           (row.InvalidStoredPercent.empty() ? "" : " bad=" + row.InvalidStoredPercent);
  }
  return out;
}

// In the second case 1070 fills the input as 10.7, while "gone" and "old" are not active and
// follow as orphans in id order. The 0 of "old" is out of range, so it shows as bad=0% with the
// input left empty.
TEST(TakeawayRows, ActiveCodesThenOrphansWithStoredRates) {
  EXPECT_EQ(rows(""), "std Standard dine=19% in= ph= | red Reduced dine=7% in= ph=7.5");
  EXPECT_EQ(rows(R"({"red":1070,"gone":500,"old":0})"),
            "std Standard dine=19% in= ph= | red Reduced dine=7% in=10.7 ph=7.5 | gone gone orphan dine= in=5 ph= | "
            "old old orphan dine= in= ph= bad=0%");
  EXPECT_EQ(rows(R"({"std":20000})"), "std Standard dine=19% in= ph= bad=200% | red Reduced dine=7% in= ph=7.5");
  // Nothing to draw a table of, or a value that is no map of rates.
  EXPECT_EQ(rows("", {}), "ordinary field");
  // The rate is a string rather than an integer, which spoils the whole map.
  EXPECT_EQ(rows(R"({"std":"7"})"), "ordinary field");
  EXPECT_EQ(rows("[1]"), "ordinary field");
}

TEST(TakeawayRows, TypedRatesAreCheckedRowByRow) {
  // "gone" is stored but no longer active, so the cases also cover editing an orphan.
  const RateMap current = {{"red", 700}, {"gone", 500}};
  const struct {
    PostedForm form;
    RateMap want;
    std::set<std::string, std::less<>> refused;
  } cases[] = {
      {{{"takeaway_pct_std", {"7"}}}, {{"std", 700}, {"red", 700}, {"gone", 500}}, {}},
      {{{"takeaway_pct_std", {"7,5"}}}, {{"std", 750}, {"red", 700}, {"gone", 500}}, {}},
      {{{"takeaway_pct_std", {"100"}}}, {{"std", 10000}, {"red", 700}, {"gone", 500}}, {}},
      {{{"takeaway_pct_red", {" "}}, {"takeaway_pct_gone", {"6"}}}, {{"gone", 600}}, {}},
      {{{"takeaway_pct_std", {"0"}}}, current, {"std"}},
      {{{"takeaway_pct_std", {"100.01"}}, {"takeaway_pct_red", {"7.555"}}, {"takeaway_pct_gone", {"-1"}}},
       current, {"gone", "red", "std"}},
      {{{"takeaway_pct_other", {"5"}}}, current, {}},  // not a code of this shop
  };
  for (const auto& c : cases) {
    auto p = parseTaxOverrides(c.form, current, kCodes);
    EXPECT_EQ(p.refused, c.refused);
    // Rates are compared only when nothing was refused; in the refusal cases the set of refused
    // ids is what counts.
    if (c.refused.empty()) {
      EXPECT_EQ(p.rates, c.want);
    }
  }
  // Members come out in key order, "a" before "std", and the object is wrapped in a JSON string,
  // hence the escaped quotes.
  EXPECT_EQ(encodeTaxOverrides({{"std", 750}, {"a", 1}}).value(), R"("{\"a\":1,\"std\":750}")");
}

}  // namespace
}  // namespace cv::pages::pluginsettings
