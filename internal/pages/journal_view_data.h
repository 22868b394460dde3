#pragma once
// The data of the sales journal fragment (template "journal" of JournalView):
// the rows, and for the journal screen its filters and the shop's tills. The
// sale screen's short list fills only the rows and the out-of-band flag.

#include <string>
#include <vector>

#include "internal/fleet/tills_repo.h"
#include "internal/sales/sale_rows.h"
#include "platform/template/value.h"

namespace cv::pages {

struct JournalViewData {
  std::vector<sales::SaleJournalEntry> Entries;
  bool OOB = false;          // swapped in out of band (the answer of a tender)
  bool ShowFilters = false;  // the journal screen: till and day filters, till column
  std::vector<fleet::TillRow> Tills;
  std::string SelectedTill;  // "" this till, "all" every till, else a till id
  std::string Day;           // YYYY-MM-DD or ""
  std::string Search;
  bool IsReplica = false;                   // this till shows its main till's sales
  bool ExplicitCrossTillOnReplica = false;  // such a till was asked for one till: a notice instead
  bool Truncated = false;                   // more rows matched than were listed
};

// The receipt page of a journal row, its receipt number escaped as one path
// segment.
std::string JournalReceiptHref(const sales::SaleJournalEntry& e);

inline void TemplateFields(tmpl::Fields<JournalViewData>& f) {
  f("Entries", &JournalViewData::Entries)("OOB", &JournalViewData::OOB)("ShowFilters", &JournalViewData::ShowFilters)(
      "Tills", &JournalViewData::Tills)("SelectedTill", &JournalViewData::SelectedTill)("Day", &JournalViewData::Day)(
      "Search", &JournalViewData::Search)("IsReplica", &JournalViewData::IsReplica)(
      "ExplicitCrossTillOnReplica", &JournalViewData::ExplicitCrossTillOnReplica)(
      "Truncated", &JournalViewData::Truncated);
}

}  // namespace cv::pages

// What the journal fragment reads of the stores' rows; declared beside their
// types' namespaces so templates find them, defined by the fragment's package.
namespace cv::sales {
// The row's fields, "Href" (its receipt page), "OrderNo" (the order number
// only when the sale has one of its own, not the receipt number again) and
// "IsReturn" (the row is a refund).
void TemplateFields(tmpl::Fields<SaleJournalEntry>& f);
}  // namespace cv::sales

namespace cv::fleet {
// "ID", "LastSeenAt" and "Label": the till's name, or its id when unnamed.
void TemplateFields(tmpl::Fields<TillRow>& f);
}  // namespace cv::fleet
