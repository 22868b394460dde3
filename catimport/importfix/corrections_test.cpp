/*
 * Runs ApplyCorrections over small hand-built parse results and checks row by row what became of
 * them. The helper parsed builds the rows, a map plays the submitted form, and keys makes a
 * message come out as its own key. Field names in the form end in the row's zero-based index, and
 * the recorded errors use the same index, so reordering a case's rows means renumbering its form
 * too. The first test walks a table of cases; the second follows one renumbered backup row to the
 * warning it carries.
 */
#include "catimport/importfix/corrections.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "catimport/bkp/bkp.h"

namespace cv::importfix {
namespace {

using importparse::ImportItem;
using importparse::ParseResult;

// Every key is its own text: the tests read which message a row got.
importpreview::Translator keys() {
  // Copies the key into an owning string, so the text does not depend on how long the key's
  // storage lives.
  auto same = [](std::string_view k) { return std::string(k); };
  return importpreview::Translator(same, same);
}

// One input row. The name defaults to Tea, so a row without a name has to pass "" as its third
// value.
struct rowSpec {
  std::string sku;
  std::string issue;  // "" for a clean row
  std::string name = "Tea";
};

// Builds one item per spec, in the same order, so that index i means the same row in the form, the
// errors and the expectations. No price is set here: one found afterwards came from the
// correction.
ParseResult parsed(std::string_view format, const std::vector<rowSpec>& rows) {
  ParseResult p;
  p.Format = std::string(format);
  for (const auto& r : rows) {
    ImportItem it;
    it.SKU = p.Texts.Store(r.sku);
    it.Name = p.Texts.Store(r.name);
    // The detail "x" is filler that no test reads; a clean row gets neither field.
    if (!r.issue.empty()) {
      it.Issue = r.issue;
      it.IssueDetail = "x";
    }
    p.Items.push_back(std::move(it));
  }
  return p;
}

// The vectors below run parallel to rows and are indexed without a bounds check, so each needs an
// entry for every row, refused ones included.
struct correctionCase {
  std::string name;
  std::string format;
  std::vector<rowSpec> rows;
  std::map<std::string, std::string> form;
  // Decides what a typed price means in minor units: "2.50" gives 250 with 2 decimals and is
  // refused with 0, where "3" gives 3.
  int decimals = 2;
  // Per row: the error, or for an accepted row "" with its name, price and SKU.
  std::vector<std::string> errors;
  // Names and prices are compared only for rows expected to be accepted; for the others the entry
  // just keeps the index aligned.
  std::vector<std::string> names;
  std::vector<int64_t> prices;
  // Compared for every row, whatever its outcome.
  std::vector<std::string> skus;
};

TEST(Corrections, TickedRowsTakeTheirCorrectionsOrSayWhyNot) {
  // In the CSV case row 0 takes A1 at 100, row 1 then finds A1 taken, row 3 meets the clean B1 of
  // row 2, and row 4 passes because an empty SKU collides with nothing. Under the backup format
  // such a collision renumbers instead: 100 becomes 100-2, or 100-4 when a clean 100-3 exists,
  // even though 100-2 is free.
  const std::vector<correctionCase> cases = {
      {"a price correction is read with the active decimals",
       "generic",
       {{"", "bad_price"}},
       {{"row_include_0", "1"}, {"row_price_0", " 2.50 "}},
       2,
       {""},
       {"Tea"},
       {250},
       {""}},
      {"a corrected price with more decimals than the currency has is refused, not rounded",
       "generic",
       {{"", "bad_price"}},
       {{"row_include_0", "1"}, {"row_price_0", "2.50"}},
       0,
       {"import.problem_grid.price_decimals"},
       {"Tea"},
       {0},
       {""}},
      {"the same under a currency without decimals, typed whole",
       "generic",
       {{"", "bad_price"}},
       {{"row_include_0", "1"}, {"row_price_0", "3"}},
       0,
       {""},
       {"Tea"},
       {3},
       {""}},
      {"a price the file wrote with too many decimals takes the one typed",
       "generic",
       {{"", "price_decimals"}},
       {{"row_include_0", "1"}, {"row_price_0", "2.51"}},
       2,
       {""},
       {"Tea"},
       {251},
       {""}},
      {"and a name with it, when the file had none",
       "generic",
       {{"", "missing_name_and_price_decimals", ""}},
       {{"row_include_0", "1"}, {"row_name_0", "Bun"}, {"row_price_0", "2.50"}},
       2,
       {""},
       {"Bun"},
       {250},
       {""}},
      {"an unticked row with nothing typed is left alone",
       "generic",
       {{"", "bad_price"}},
       {{"row_name_0", "  "}},
       2,
       {"-"},
       {"Tea"},
       {0},
       {""}},
      // A correction typed and not ticked is not taken, and says so rather
      // than vanish without a word.
      {"an unticked row with a correction typed says why it is still skipped",
       "generic",
       {{"", "bad_price"}, {"", "missing_name"}},
       {{"row_price_0", "2.50"}, {"row_name_1", "Scone"}},
       2,
       {"import.problem_grid.not_ticked", "import.problem_grid.not_ticked"},
       {"Tea", ""},
       {0, 0},
       {"", ""}},
      {"a ticked row whose issue is not correctable stays",
       "generic",
       {{"", "not_sellable"}},
       {{"row_include_0", "1"}, {"row_name_0", "Cake"}, {"row_price_0", "1"}},
       2,
       {"-"},
       {"Tea"},
       {0},
       {""}},
      {"name and price: an empty name is refused before the price is read",
       "generic",
       {{"", "missing_name_and_bad_price", ""}},
       {{"row_include_0", "1"}, {"row_name_0", "  "}, {"row_price_0", "zz"}},
       2,
       {"import.problem_grid.name_required"},
       {""},
       {0},
       {""}},
      {"a name with a tab is refused",
       "generic",
       {{"", "missing_name", ""}},
       {{"row_include_0", "1"}, {"row_name_0", "Co\tla"}},
       2,
       {"import.problem_grid.name_invalid_characters"},
       {""},
       {0},
       {""}},
      {"a price that does not read is refused",
       "generic",
       {{"", "bad_price"}},
       {{"row_include_0", "1"}, {"row_price_0", "abc"}},
       2,
       {"import.problem_grid.price_invalid"},
       {"Tea"},
       {0},
       {""}},
      {"a missing price is refused",
       "generic",
       {{"", "bad_price"}},
       {{"row_include_0", "1"}},
       2,
       {"import.problem_grid.price_required"},
       {"Tea"},
       {0},
       {""}},
      {"in a CSV the second ticked row of one SKU and a row sharing a clean SKU are duplicates",
       "generic",
       {{"A1", "bad_price"}, {"A1", "bad_price"}, {"B1", ""}, {"B1", "bad_price"}, {"", "bad_price"}},
       {{"row_include_0", "1"}, {"row_price_0", "1"}, {"row_include_1", "1"}, {"row_price_1", "1"},
        {"row_include_3", "1"}, {"row_price_3", "1"}, {"row_include_4", "1"}, {"row_price_4", "1"}},
       2,
       {"", "import.status.duplicate_sku_in_file", "-", "import.status.duplicate_sku_in_file", ""},
       {"Tea", "Tea", "Tea", "Tea", "Tea"},
       {100, 0, 0, 0, 100},
       {"A1", "A1", "B1", "B1", ""}},
      {"in a backup archive a number held by a clean row is renumbered",
       std::string(bkp::kFormat),
       {{"100", ""}, {"100", "bad_price"}},
       {{"row_include_1", "1"}, {"row_price_1", "1"}},
       2,
       {"-", ""},
       {"Tea", "Tea"},
       {0, 100},
       {"100", "100-2"}},
      {"the renumbering continues after the highest suffix of the clean rows",
       std::string(bkp::kFormat),
       {{"100", ""}, {"100-3", ""}, {"100", "bad_price"}},
       {{"row_include_2", "1"}, {"row_price_2", "1"}},
       2,
       {"-", "-", ""},
       {"Tea", "Tea", "Tea"},
       {0, 0, 100},
       {"100", "100-3", "100-4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult p = parsed(c.format, c.rows);
    // Fresh for each case: the keys are row indices, so leftovers would look like errors of the
    // next case's rows.
    importcommit::RowErrors errors;
    // An absent field must read as "", which is what FormLookup promises its caller.
    auto form = [&](std::string_view k) {
      auto it = c.form.find(std::string(k));
      return it == c.form.end() ? std::string() : it->second;
    };
    ApplyCorrections(p, form, keys(), c.decimals, errors);
    for (size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE(i);
      const ImportItem& it = p.Items[i];
      auto e = errors.find(static_cast<int64_t>(i));
      // Three outcomes: "" is an accepted row, "-" a row left alone without an error, and other
      // text the key of the refusal.
      if (c.errors[i].empty()) {
        EXPECT_EQ(e, errors.end());
        EXPECT_TRUE(it.Issue.empty());
        EXPECT_EQ(it.Name.view(), c.names[i]);
        EXPECT_EQ(it.PriceMinor, c.prices[i]);
      } else if (c.errors[i] == "-") {
        EXPECT_EQ(e, errors.end());
        // Covers clean rows and skipped ones alike: a clean row stays clean, and a not_sellable
        // row still has its issue.
        EXPECT_EQ(it.Issue.empty(), c.rows[i].issue.empty());
      } else {
        // Has to be an ASSERT, since the next line dereferences e. A failure here ends the whole
        // test, so the remaining cases do not run.
        ASSERT_NE(e, errors.end());
        EXPECT_EQ(e->second, c.errors[i]);
        EXPECT_FALSE(it.Issue.empty()) << "a refused row keeps its issue";
      }
      EXPECT_EQ(it.SKU.view(), c.skus[i]);
    }
  }
}

TEST(Corrections, ARenumberedRowCarriesTheChangedNumberWarning) {
  // Row 0 is clean and holds number 7, which forces the corrected row 1 onto 7-2.
  ParseResult p = parsed(bkp::kFormat, {{"7", ""}, {"7", "missing_name", ""}});
  importcommit::RowErrors errors;
  std::map<std::string, std::string> form = {{"row_include_1", "1"}, {"row_name_1", "Scone"}};
  // The lookup asks contains first because operator[] on the map would insert the missing field.
  ApplyCorrections(
      p, [&](std::string_view k) { return form.contains(std::string(k)) ? form[std::string(k)] : std::string(); },
      keys(), 2, errors);
  // A changed number is a warning kept on the row itself, not an entry in the errors.
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(p.Items[1].Name.view(), "Scone");
  EXPECT_EQ(p.Items[1].SKU.view(), "7-2");
  EXPECT_EQ(p.Items[1].SKUIssue.view(), "duplicate_in_file");
  // The number from the file survives here after SKU has become 7-2.
  EXPECT_EQ(p.Items[1].SKUIssueRaw.view(), "7");
}

}  // namespace
}  // namespace cv::importfix
