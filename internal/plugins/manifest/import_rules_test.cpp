/*
 * Pins down the verdicts for import sources and the cleaned-up form of formats and header names.
 * The first test runs a table of entry lists through validateImportEntrySource and compares the
 * full message, with statusVerdict turning success into "ok" so that both outcomes compare as
 * plain strings. Most file cases start from fileImport, which gives an entry that already passes
 * the type and entity checks, leaving formats and headers to decide. The second test calls the two
 * normalizing helpers directly.
 */
#include <gtest/gtest.h>

#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manifest {
namespace {

std::string statusVerdict(const Status& st) { return st ? "ok" : st.error().message(); }

// Type, entity and source are fixed to values the validator accepts, so a refusal comes from the
// formats or headers passed in, unless the caller changes the entry afterwards.
ManifestEntry fileImport(std::vector<std::string> formats, std::vector<std::string> headers) {
  return {.Type = "import",
          .Key = "shop",
          .Entities = {"items"},
          .FileFormats = std::move(formats),
          .Source = "file",
          .FileHeaders = std::move(headers)};
}

// "Handle" comes first as a column that is not neutral, so only the count can fail. The padding is
// numbered by the current size: headers(3) gives "Handle", "Extra 1", "Extra 2". Asking for zero
// still returns one name.
std::vector<std::string> headers(size_t n) {
  std::vector<std::string> out = {"Handle"};
  while (out.size() < n) out.push_back("Extra " + std::to_string(out.size()));
  return out;
}

TEST(ImportEntrySource, SourcesFormatsAndIdentifyingHeaders) {
  // The two api entries each break one rule, since an entry with both members would be refused for
  // its formats before its headers were looked at.
  ManifestEntry apiWithFormats{.Type = "import", .Key = "feed", .FileFormats = {"csv"}, .Source = "api"};
  ManifestEntry apiWithHeaders{.Type = "import", .Key = "feed", .Source = "api", .FileHeaders = {"A", "B"}};
  ManifestEntry noItems = fileImport({"csv"}, {"Handle", "Name"});
  // "Items" with a capital shows that the entity name is compared exactly; the list isn't empty,
  // yet the entry is refused.
  noItems.Entities = {"customers", "Items"};
  struct Case {
    const char* name;
    std::vector<ManifestEntry> entries;
    std::string want;
  };
  // Whole messages are compared, so rewording one in the validator means changing its row here.
  // The limits are tested from both sides: 16 and 17 headers, 128 and 129 bytes.
  const std::vector<Case> cases = {
      {"entries without either member are not asked",
       {{.Type = "export", .Key = "x", .FileFormats = {"csv"}}, {.Type = "page", .Key = "p"}},
       "ok"},
      {"source on an export entry",
       {{.Type = "export", .Key = "out", .Source = "file"}},
       "entry \"out\": source and file_headers are only valid on an import entry"},
      {"headers without a source",
       {{.Type = "import", .Key = "shop", .FileHeaders = {"Handle", "Name"}}},
       "import entry \"shop\": file_headers needs \"source\": \"file\" (a file-rows entry)"},
      {"api source alone", {{.Type = "import", .Key = "feed", .Source = "api"}}, "ok"},
      {"api source with formats",
       {apiWithFormats},
       "import entry \"feed\": an api source reads no file, so it declares no file_formats"},
      {"api source with headers",
       {apiWithHeaders},
       "import entry \"feed\": an api source reads no file, so it declares no file_headers"},
      {"sources are compared exactly",
       {{.Type = "import", .Key = "shop", .Source = "File"}},
       "import entry \"shop\": unknown source \"File\" (the values are \"api\" and \"file\")"},
      {"file source without formats",
       {fileImport({}, {})},
       "import entry \"shop\": a file source declares the file_formats it reads"},
      {"file source without the items entity",
       {noItems},
       "import entry \"shop\": a file source submits item rows, so it declares the items entity"},
      {"a header-row format without headers, named as written",
       {fileImport({"pdf", " .CSV"}, {})},
       "import entry \"shop\": a file source reading \" .CSV\" must declare file_headers, the header row that "
       "identifies its export"},
      {"formats without a header row need no headers", {fileImport({"pdf", ".dat"}, {})}, "ok"},
      {"one header", {fileImport({"csv"}, {"Handle"})}, "import entry \"shop\": 2 to 16 file_headers"},
      {"seventeen headers", {fileImport({"csv"}, headers(17))}, "import entry \"shop\": 2 to 16 file_headers"},
      {"sixteen headers", {fileImport({"csv"}, headers(16))}, "ok"},
      {"a blank header",
       {fileImport({"csv"}, {"Handle", "  "})},
       "import entry \"shop\": each file_headers name is 1 to 128 bytes"},
      {"a header of 129 bytes",
       {fileImport({"csv"}, {"Handle", std::string(129, 'h')})},
       "import entry \"shop\": each file_headers name is 1 to 128 bytes"},
      {"128 bytes after trimming", {fileImport({"csv"}, {"Handle", " " + std::string(128, 'h') + " "})}, "ok"},
      {"only neutral columns",
       {fileImport({"csv"}, {" Name ", "Price", "SKU"})},
       "import entry \"shop\": file_headers must name at least one column specific to the export, not only neutral "
       "catalogue columns (name, price, sku, barcode, category, …)"},
      {"a source-specific column among neutral ones", {fileImport({"xlsx"}, {"Name", "Variant SKU"})}, "ok"},
      {"the first failing entry decides",
       {fileImport({"csv"}, {"Handle", "Name"}),
        {.Type = "import", .Key = "second", .Source = "ftp"},
        {.Type = "export", .Key = "third", .Source = "file"}},
       "import entry \"second\": unknown source \"ftp\" (the values are \"api\" and \"file\")"},
  };
  // The case name is printed on a mismatch, which is what tells the rows apart, as they share one
  // expectation.
  for (const auto& c : cases) EXPECT_EQ(statusVerdict(validateImportEntrySource(c.entries)), c.want) << c.name;
}

TEST(ImportEntrySource, FileFormatsAndHeadersInTheirStoredForm) {
  // "..zip" keeps its second dot, which shows that one leading dot is removed and not a run of
  // them.
  for (auto [in, want] : std::vector<std::pair<std::string_view, std::string_view>>{
           {" .CSV ", "csv"}, {"xlsx", "xlsx"}, {"..zip", ".zip"}, {"", ""}, {".", ""}}) {
    EXPECT_EQ(NormalizeFileFormat(in), want) << in;
  }
  // A name holding only a tab is dropped like an empty one, and the remaining names keep their
  // order.
  EXPECT_EQ(trimmedFileHeaders({" SKU ", "", "\t", "Name"}), (std::vector<std::string>{"SKU", "Name"}));
}

}  // namespace
}  // namespace cv::plugins::manifest
