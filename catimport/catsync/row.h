#pragma once
// The neutral catalogue row an import plug-in submits, as the sync reads it:
// one JSON object whose keys are matched without regard to letter case (an
// exact match preferred), decoded and checked into the prepared row the run
// plans, or into a row issue that the run counts and samples like any other
// outcome. Shared by the package and its tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/catalogtypes/catalogtypes.h"

namespace cv::db {
class Querier;
}
namespace cv::catalog {
class BarcodeRepo;
}

namespace cv::catsync {

// Limits of one row's raw text; beyond them the row is "row_invalid".
inline constexpr size_t kMaxRowBytes = 64 * 1024;
inline constexpr int kMaxRowDepth = 16;

// A row's issue: a code of the issue table and its arguments; none when the
// code is empty.
struct rowIssue {
  std::string Code;
  std::vector<std::string> Args;
  bool none() const { return Code.empty(); }
  // The code's English template with the arguments in order.
  std::string Text() const;
  bool operator==(const rowIssue&) const = default;
};

rowIssue issue(std::string code, std::vector<std::string> args = {});

// A row ready to plan. Optional fields are those a row may leave out to
// leave the item's value alone; an empty category path clears the category.
struct row {
  std::string ext, name, sku;
  std::vector<catalogtypes::BarcodeInput> barcodes;
  int64_t price = 0;
  std::optional<std::vector<std::string>> catPath;
  int64_t vat = 0;
  bool hasVAT = false;
  double stock = 0;
  bool hasStock = false;
  bool active = true;
  bool weighed = false;
  std::string desc;
  std::optional<bool> age;
  std::optional<int64_t> nqValue;
  std::optional<std::string> nqUnit;
};

// The cleaned external id (empty when the row failed before it was read) and
// the issue; without an issue out is complete, with one it is empty. The
// barcodes are checked for their form only (normalizeBarcodes matches them).
std::pair<std::string, rowIssue> parseRow(std::string_view raw, row& out);

// The rules of the row's texts: the cleaned text and whether it passed.
std::pair<std::string, bool> cleanText(std::string_view s, size_t limit);
std::pair<std::string, bool> cleanName(std::string_view s, size_t limit);
// An empty description passes as none.
std::pair<std::string, bool> cleanDescription(std::string_view s);

// The row's barcodes matched against the shop's enabled symbologies and
// replaced by their stored forms, repeats dropped, the first the primary;
// "barcode_not_accepted" (the row's list untouched) when one fits none.
rowIssue normalizeBarcodes(const Context& ctx, const catalog::BarcodeRepo& barcodes, db::Querier& q, row& r);

}  // namespace cv::catsync
