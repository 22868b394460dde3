#include "internal/pages/journal_view_data.h"

#include "platform/http/values.h"

namespace cv::pages {

std::string JournalReceiptHref(const sales::SaleJournalEntry& e) { return "/journal/" + http::PathEscape(e.ReceiptNo); }

}  // namespace cv::pages

namespace cv::sales {

void TemplateFields(tmpl::Fields<SaleJournalEntry>& f) {
  f("ReceiptNo", &SaleJournalEntry::ReceiptNo)("DisplayNo", &SaleJournalEntry::DisplayNo)(
      "Total", &SaleJournalEntry::Total)("TenderType", &SaleJournalEntry::TenderType)(
      "SyncStatus", &SaleJournalEntry::SyncStatus)("CreatedAt", &SaleJournalEntry::CreatedAt)(
      "TillID", &SaleJournalEntry::TillID)("TillName", &SaleJournalEntry::TillName)(
      "SaleType", &SaleJournalEntry::SaleType);
  f.Method("IsReturn", [](const SaleJournalEntry& e) { return e.SaleType == "return"; });
  f.Method("Href", [](const SaleJournalEntry& e) { return pages::JournalReceiptHref(e); });
  // The read model falls back to the receipt number; only a number of the
  // sale's own is an order number.
  f.Method("OrderNo",
           [](const SaleJournalEntry& e) { return e.DisplayNo == e.ReceiptNo ? std::string() : e.DisplayNo; });
}

}  // namespace cv::sales

namespace cv::fleet {

void TemplateFields(tmpl::Fields<TillRow>& f) {
  f("ID", &TillRow::ID)("Name", &TillRow::Name)("LastSeenAt", &TillRow::LastSeenAt);
  f.Method("Label", [](const TillRow& t) { return t.Name.empty() ? t.ID : t.Name; });
}

}  // namespace cv::fleet
