#pragma once
// The answer fragment of "POST /api/import": the currency warning, the sheet
// line, a preview's summary with its hidden staged id and opt-in, or an
// import's summary block; then the row table (warned rows first, at most 200
// others) with a preview's correction and SKU controls, and a preview's
// Import button. Every text is escaped here; the fragment is built in memory.

#include <string>
#include <string_view>
#include <vector>

#include "catimport/importcommit/row_commit.h"
#include "catimport/importcommit/row_status.h"
#include "catimport/importpreview/translator.h"

namespace cv::pages::importscreens {

struct FragmentInput {
  const importpreview::Translator* T = nullptr;
  std::string_view Locale;
  bool Preview = true;
  bool CurrencyConfirmed = true;
  std::string_view CurrencyCode;
  std::string_view Format;
  std::string_view Sheet;
  std::string_view StagedID;       // previews: "" when staging failed
  bool ItemNumbersAsBarcodes = false;
  // Previews: rows ready to import will keep no stock count because the file
  // has no stock column.
  bool NoStockColumn = false;
  // Rows of a file with a stock column whose stock cell is blank.
  int64_t BlankStockCells = 0;
  bool NoPriceColumn = false;  // the file has no column the prices are read from
  const importcommit::CommitSummary* Summary = nullptr;  // imports
  bool InItemsShell = false;
};

// The rows a table shows at most besides the warned ones.
inline constexpr size_t kShownRows = 200;

std::string RenderImportFragment(const FragmentInput& in, const importcommit::RowViews& rows);

}  // namespace cv::pages::importscreens
