// Runs the built cv-import-parse over fixtures, as a person trying an export would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/run_tool.h"

namespace {

using Outcome = cv::testsupport::ToolOutcome;

// Without CV_IMPORT_PARSE the bare name is used, and RunTool starts it with posix_spawn, which
// does not search PATH, so it is found only in the working directory. A tool that cannot be
// started gives status -1, which no test here accepts.
Outcome run(std::vector<std::string> args) {
  const char* tool = std::getenv("CV_IMPORT_PARSE");
  return cv::testsupport::RunTool(tool ? tool : "cv-import-parse", std::move(args));
}

// Without CV_SOURCE_DIR the tests have to run from the top of the source tree.
std::string fixture(const std::string& name) {
  const char* root = std::getenv("CV_SOURCE_DIR");
  return std::string(root ? root : ".") + "/catimport/importparse/testdata/" + name;
}

// The folder is static, so returned paths stay usable after the call, and one name used twice
// overwrites the earlier file.
std::string writeTemp(const std::string& name, const std::string& bytes) {
  static cv::testsupport::TempDir dir("import-parse-files");
  std::string path = dir / name;
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the tool opens the path. Binary mode keeps them unchanged.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(ImportParseTool, PrintsTheParseAsJSON) {
  Outcome r = run({fixture("square.csv")});
  // Has to be an ASSERT: after a failed run r.out is empty, and parsing it would throw instead of
  // showing the tool's error.
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["format"], "square");
  EXPECT_EQ(j["sheet"], "");
  ASSERT_EQ(j["items"].size(), 3u);
  const auto& latte = j["items"][0];
  EXPECT_EQ(latte["name"], "Latte Large");
  // 3.40 at the default two decimals.
  EXPECT_EQ(latte["price_minor"], 340);
  EXPECT_EQ(latte["external_id"], "A1B2");
  EXPECT_EQ(latte["row"], 2);
  EXPECT_EQ(latte["has_stock"], false);
  EXPECT_TRUE(latte["net_quantity_value"].is_null());
  // Checked for presence only: these keys must be there even for an item that has nothing to
  // report in them.
  for (const char* field : {"issue", "issue_detail", "barcode_issue_raw", "takeaway_tax_issue_raw", "sku_issue",
                            "image_data", "reorder_level_issue", "variable_price", "price_ex_tax_minor"}) {
    EXPECT_TRUE(latte.contains(field)) << field;
  }

  Outcome wb = run({fixture("saved_by_spreadsheet.xlsx"), "--decimals", "0"});
  ASSERT_EQ(wb.status, 0) << wb.err;
  auto w = nlohmann::json::parse(wb.out);
  EXPECT_EQ(w["format"], "generic");
  EXPECT_EQ(w["sheet"], "Products");
  EXPECT_EQ(w["items"][0]["name"], "Bread");
  // 2.5 in a currency without minor units is no price of it: flagged, never read as 3.
  EXPECT_EQ(w["items"][0]["issue"], "price_decimals");
  EXPECT_EQ(w["items"][0]["issue_detail"], "2.5");
  EXPECT_EQ(w["items"][0]["price_minor"], 0);

  // The option comes before the file here and after it in the run above, so both orders are
  // covered.
  Outcome numbers = run({"--item-numbers-as-barcodes", fixture("item_numbers.csv")});
  ASSERT_EQ(numbers.status, 0) << numbers.err;
  auto n = nlohmann::json::parse(numbers.out);
  EXPECT_EQ(n["items"][1]["barcode_issue"], "duplicate_item_number");
}

TEST(ImportParseTool, HeaderRow) {
  Outcome r = run({fixture("bom_semicolon.csv"), "--header-row"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compares whole cells, so a byte-order mark left on the front of "Name" would fail this.
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::array({"Name", "Price", "Category"}));
}

TEST(ImportParseTool, Refusals) {
  // An end-of-central-directory record alone, 4 signature bytes and 18 zero bytes, is a valid ZIP
  // with no entries. It passes the ZIP sniff and is then refused as a workbook. The explicit
  // lengths keep the zero bytes in the string.
  std::string zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{writeTemp("backup.zip", zip)}, "error: not a workbook\n"},
      {{writeTemp("old.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest")}, "error: legacy .xls\n"},
      {{fixture("bare_quote.csv")}, "error: row 2: parse error on line 2, column 3: bare \" in non-quoted field\n"},
      {{fixture("empty.csv")}, "error: read header: EOF\n"},
      {{writeTemp("colours.csv", "Colour\nred\n")}, "error: no name column recognised — is this a catalog export?\n"},
      {{"/nonexistent/catalogue.csv"}, "error: open /nonexistent/catalogue.csv: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    // Matches the whole of standard error, final newline included, so rewording a message in the
    // parser means changing the table above.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(run({}).status, 2);
  // strtol consumes nothing of "x", so this ends in the usage error before the file is opened.
  EXPECT_EQ(run({fixture("square.csv"), "--decimals", "x"}).status, 2);
}

}  // namespace
