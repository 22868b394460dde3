// The cells the exports write: formula guard first, then quoting, as a
// spreadsheet reads them back.
#include "internal/pages/csv_field.h"

#include <gtest/gtest.h>

namespace cv::pages {
namespace {

TEST(CsvCells, FormulasAreKeptAsTextAndFieldsQuotedWhereTheyMustBe) {
  // "safe" is the text after csvSafe, "cell" the same text after csvField. The guard runs first
  // and can change the quoting: "\tcmd" no longer begins with white space once the apostrophe is
  // there, so it stays unquoted, while "\r=1" still holds a CR and is quoted.
  struct Case {
    std::string in, safe, cell;
  } cases[] = {
      {"=SUM(A1)", "'=SUM(A1)", "'=SUM(A1)"},
      {"-", "-", "-"},
      {"-5", "'-5", "'-5"},
      {"+44 20", "'+44 20", "'+44 20"},
      {"@name", "'@name", "'@name"},
      {"\tcmd", "'\tcmd", "'\tcmd"},
      {"\r=1", "'\r=1", "\"'\r=1\""},
      {"a, b", "a, b", "\"a, b\""},
      {"say \"hi\"", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {" leading", " leading", "\" leading\""},
      {"\vtab", "\vtab", "\"\vtab\""},
      {"\u00a0nbsp", "\u00a0nbsp", "\"\u00a0nbsp\""},
      {"\u3000wide", "\u3000wide", "\"\u3000wide\""},
      {"\u00e9t\u00e9", "\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"\\.", "\\.", "\"\\.\""},
      {"\\.x", "\\.x", "\\.x"},
      {"two\nlines", "two\nlines", "\"two\nlines\""},
      {"", "", ""},
      {"Ana", "Ana", "Ana"},
      {"a=b", "a=b", "a=b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csvSafe(c.in), c.safe) << c.in;
    EXPECT_EQ(csvField(csvSafe(c.in)), c.cell) << c.in;
  }
  // csvRecord only quotes, so a caller guards its texts beforehand, as "'-1" is here. An empty
  // field leaves two commas side by side.
  EXPECT_EQ(csvRecord({"a", "b,c", "", "'-1"}), "a,\"b,c\",,'-1\n");
}

}  // namespace
}  // namespace cv::pages
