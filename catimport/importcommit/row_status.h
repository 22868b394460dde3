#pragma once
// The status of every parsed row of a catalogue file before anything is
// written: whether it will be imported, why not, what a person may correct,
// and in a preview the warnings it carries and the SKU the catalogue would
// give it. Reads the catalogue, writes nothing. One call owns its state.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catimport/importparse/block_list.h"
#include "catimport/importparse/import_item.h"
#include "catimport/importpreview/translator.h"
#include "internal/base/context.h"

namespace cv::catalog {
class CatalogRepo;
}
namespace cv::db {
class DB;
}

namespace cv::importcommit {

// One row as the answer's table shows it.
struct RowView {
  importparse::ImportItem* Item = nullptr;  // into the parse result, which outlives the view
  std::string Status;
  bool Skipped = false;
  bool Warned = false;
  bool Failed = false;
  int64_t Idx = 0;                      // the row's index in the file; the number in its form fields
  std::vector<std::string> FixFields;   // "name", "price", in that order
  std::string GeneratedSKU;             // previews only
};

// Every row of a file, in file order: kept in the large blocks the file's
// items are kept in, which a preview after the first finds ready.
using RowViews = importparse::BlockList<RowView>;

// Row index -> why a correction of the row was refused.
using RowErrors = std::map<int64_t, std::string>;

// The fields a row's issue lets a person correct; none for other issues.
std::vector<std::string> FixFieldsFor(std::string_view issue);

struct StatusPassInput {
  const importpreview::Translator* T = nullptr;
  std::string_view Locale;
  bool Preview = false;
  const RowErrors* Errors = nullptr;  // may be null
};

// Every row in file order. A failed catalogue look-up counts as not found.
RowViews StatusPass(const Context& ctx, db::DB& q, const catalog::CatalogRepo& repo, importparse::ParseResult& parsed,
                    const StatusPassInput& in);

// Rows not skipped.
int64_t CountReady(const RowViews& rows);

}  // namespace cv::importcommit
