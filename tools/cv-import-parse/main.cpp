// cv-import-parse: reads a catalogue file the way the import route will (a
// ZIP must be a workbook, a legacy .xls is refused, anything else is CSV) and
// prints what the parse made of it as one JSON object, or with --header-row
// the header cells as a JSON array. Failures go to standard error as
// "error: <why>" with exit status 1.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catimport/barcode/barcode.h"
#include "catimport/importparse/field_parsers.h"
#include "catimport/importparse/header_row.h"
#include "catimport/importparse/parse_mapped.h"
#include "catimport/importparse/parse_xlsx.h"
#include "catimport/importparse/sniff.h"
#include "catimport/upload/upload.h"
#include "internal/base/base64.h"

namespace {

using nlohmann::ordered_json;
using cv::importparse::ImportItem;

// Hands back the exit status as well as printing, so main can end a failed step with a single
// return. Each call to it in main comes before anything is printed, which keeps standard output
// empty on failure.
int failWith(std::string_view why) {
  std::cerr << "error: " << why << '\n';
  return 1;
}

// Status 2 keeps a wrong command line apart from status 1, a file that could not be read or was
// refused.
int usage() {
  std::cerr << "usage: cv-import-parse FILE [--decimals N] [--item-numbers-as-barcodes] [--header-row]\n";
  return 2;
}

// The keys print in the order they are assigned here, because ordered_json keeps insertion order.
// Each key is written for every item, even when its value is empty or zero, so a reader of the
// output can look one up without first testing for it.
ordered_json itemJSON(const ImportItem& it) {
  ordered_json j;
  j["row"] = it.Row;
  j["external_id"] = it.ExternalID;
  j["item_id"] = it.ItemID;
  j["name"] = it.Name;
  j["sku"] = it.SKU;
  j["barcode"] = it.Barcode;
  j["barcode_type"] = it.BarcodeType;
  j["price_minor"] = it.PriceMinor;
  j["category"] = it.Category;
  j["department"] = it.Department;
  j["description"] = it.Description;
  j["is_weighed"] = it.IsWeighed;
  j["age_restricted"] = it.AgeRestricted;
  j["item_type"] = it.ItemType;
  j["stock"] = it.Stock;
  j["has_stock"] = it.HasStock;
  j["tracks_stock"] = it.TracksStock;
  j["has_tracks_stock"] = it.HasTracksStock;
  j["issue"] = it.Issue;
  j["issue_detail"] = it.IssueDetail;
  j["barcode_issue"] = it.BarcodeIssue;
  j["barcode_issue_raw"] = it.BarcodeIssueRaw;
  j["tax_rate_bp"] = it.TaxRateBP;
  j["has_tax"] = it.HasTax;
  j["takeaway_rate_bp"] = it.TakeawayRateBP;
  j["has_takeaway"] = it.HasTakeaway;
  j["tax_issue"] = it.TaxIssue;
  j["tax_issue_raw"] = it.TaxIssueRaw;
  j["takeaway_tax_issue"] = it.TakeawayTaxIssue;
  j["takeaway_tax_issue_raw"] = it.TakeawayTaxIssueRaw;
  j["sku_issue"] = it.SKUIssue;
  j["sku_issue_raw"] = it.SKUIssueRaw;
  // JSON strings hold text, so the image bytes go out as Base64; written raw, those that are not
  // valid UTF-8 would be replaced in print.
  j["image_data"] = cv::Base64Encode(it.ImageData);
  j["image_issue"] = it.ImageIssue;
  j["image_issue_raw"] = it.ImageIssueRaw;
  // An unset quantity becomes null rather than 0 or a missing key. Both arms are wrapped in
  // ordered_json because the conditional needs one common type.
  j["net_quantity_value"] = it.NetQuantityValue ? ordered_json(*it.NetQuantityValue) : ordered_json(nullptr);
  j["net_quantity_unit"] = it.NetQuantityUnit ? ordered_json(*it.NetQuantityUnit) : ordered_json(nullptr);
  j["net_quantity_issue"] = it.NetQuantityIssue;
  j["net_quantity_issue_raw"] = it.NetQuantityIssueRaw;
  j["reorder_level"] = it.ReorderLevel;
  j["has_reorder_level"] = it.HasReorderLevel;
  j["reorder_level_issue"] = it.ReorderLevelIssue;
  j["reorder_level_issue_raw"] = it.ReorderLevelIssueRaw;
  j["active"] = it.Active;
  j["has_active"] = it.HasActive;
  j["cost_minor"] = it.CostMinor;
  j["has_cost"] = it.HasCost;
  j["compare_at_minor"] = it.CompareAtMinor;
  j["has_compare_at"] = it.HasCompareAt;
  j["price_ex_tax_minor"] = it.PriceExTaxMinor;
  j["tax_group"] = it.TaxGroup;
  j["brand"] = it.Brand;
  j["supplier"] = it.Supplier;
  j["image_url"] = it.ImageURL;
  j["variable_price"] = it.VariablePrice;
  return j;
}

// Cells can carry bytes that are not valid UTF-8. The replace handler prints U+FFFD for them,
// where the default strict one would throw and, with nothing in main to catch it, end the program.
void print(const ordered_json& j) {
  std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

// The shop's symbologies before it chooses its own: every kind whose code
// carries no weight or price.
std::vector<std::string> defaultEnabled() {
  std::vector<std::string> out;
  for (const auto& s : cv::barcode::Shared().entries()) {
    if (!s.embedsData) out.push_back(s.ID);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int decimals = 2;
  bool numbers_as_barcodes = false, header_row = false;
  // Options and the file name may come in any order. A second file name, an unknown option, or
  // --decimals as the last argument with no value falls through to the usage error.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--decimals" && i + 1 < argc) {
      char* end = nullptr;
      long d = std::strtol(argv[++i], &end, 10);
      // Refuses an empty or non-numeric value (nothing consumed), trailing characters as in "2x",
      // and anything outside 0 to 18. A number too large for long comes back from strtol as
      // LONG_MAX and fails the upper bound, so the cast to int below always fits.
      if (end == argv[i] || *end != '\0' || d < 0 || d > 18) return usage();
      decimals = static_cast<int>(d);
    } else if (a == "--item-numbers-as-barcodes") {
      numbers_as_barcodes = true;
    } else if (a == "--header-row") {
      header_row = true;
    } else if (!a.starts_with("--") && path.empty()) {
      path = std::string(a);
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();

  auto file = cv::upload::FileUpload::Open(path);
  if (!file) return failWith(file.error().message());
  // Refers to the object that file holds, so file has to stay in scope for as long as upload is
  // used.
  cv::upload::FileUpload& upload = **file;

  // Returns before the format checks below, so what counts as a readable header is left to
  // HeaderRow, and --decimals and --item-numbers-as-barcodes have no effect here.
  if (header_row) {
    auto cells = cv::importparse::HeaderRow(upload, upload.Size(), path);
    if (!cells) return failWith(cells.error().message());
    print(ordered_json(*cells));
    return 0;
  }

  const std::vector<std::string> enabled = defaultEnabled();
  cv::importparse::ParseResult result;
  cv::Status st = cv::Ok();
  // Each sniff has two answers: the outer test says whether the file could be examined, the inner
  // value whether it is of that kind. CSV is what remains once both kinds are ruled out, so a new
  // format has to be tested before the ParseMapped call.
  auto zip = cv::importparse::sniffZipUpload(upload);
  if (!zip) return failWith(zip.error().message());
  if (*zip) {
    // Being a ZIP is not enough: an ordinary archive stops here instead of reaching the workbook
    // parser.
    if (!cv::importparse::LooksLikeXLSXZip(upload, upload.Size())) return failWith("not a workbook");
    st = cv::importparse::ParseXLSXMapped(upload, upload.Size(), nullptr, decimals, enabled, numbers_as_barcodes,
                                          result);
  } else {
    auto legacy = cv::importparse::sniffLegacyXLSUpload(upload);
    if (!legacy) return failWith(legacy.error().message());
    if (*legacy) return failWith("legacy .xls");
    st = cv::importparse::ParseMapped(upload, nullptr, decimals, enabled, numbers_as_barcodes, result);
  }
  // Checks whichever parser ran. Output starts only after this, so items gathered before a failure
  // are not printed.
  if (!st) return failWith(st.error().message());

  ordered_json out;
  out["format"] = result.Format;
  out["sheet"] = result.Sheet;
  // Set to an array first, so a catalogue without items still prints "items": [] and not a missing
  // key.
  out["items"] = ordered_json::array();
  for (const auto& it : result.Items) out["items"].push_back(itemJSON(it));
  print(out);
  return 0;
}
