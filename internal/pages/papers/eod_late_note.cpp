/*
 * Turns a report's late entries into two forms: a view of raw values with flags for the columns in
 * use, and finished text lines for the paper. Both begin with the same check for tills, so they
 * are empty in the same cases, and both keep the tills in the report's order. The paper form gets
 * its wording, amounts and times through the callbacks of lateNoteFormat, while the view passes
 * amounts and times on unformatted.
 */
#include "internal/pages/papers/eod_late_note.h"

#include <array>

#include "internal/base/text.h"
#include "internal/msgfmt/printf.h"
#include "internal/pages/papers/eod_paper.h"
#include "internal/print/layout.h"

namespace cv::pages::papers {

namespace {

constexpr size_t kShortIDChars = 8;

bool hasTills(const std::optional<reports::EODLateEntries>& late) { return late && !late->Tills.empty(); }

int64_t entriesOf(const reports::EODLateTill& t) {
  return t.SalesCount + t.RefundCount + t.NoSaleCount + t.ClearedBasketCount;
}

// The key's text with its one count filled in; the text as it stands when a
// catalogue's wording does not take the count.
std::string counted(const lateNoteFormat& f, std::string_view key, int64_t n) {
  std::string pattern = f.T(key);
  std::array<msgfmt::Value, 1> args{msgfmt::Value(n)};
  auto out = msgfmt::Sprintf(pattern, args);
  return out ? *out : pattern;
}

// The indent is added after wrapping, so the caller must pass a width already reduced by it.
void wrapped(std::vector<std::string>& out, std::string_view text, int width, std::string_view indent = "") {
  for (auto& line : print::wrapWords(text, width)) out.push_back(std::string(indent) + line);
}

}  // namespace

// DecodeRune moves i past one whole character per round, so the cut never splits a UTF-8 sequence.
// With "ÇÖĞ" and n = 2, i ends at 4 and the first four bytes are returned.
std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) DecodeRune(s, i);
  return std::string(s.substr(0, i));
}

std::optional<eodLateView> eodLateNoteView(const std::optional<reports::EODLateEntries>& late) {
  if (!hasTills(late)) return std::nullopt;
  eodLateView v;
  v.EarliestOrigin = late->EarliestOrigin;
  for (const auto& t : late->Tills) {
    v.Tills.push_back({.Name = t.Name,
                       .ShortID = firstChars(t.TillID, kShortIDChars),
                       .Entries = entriesOf(t),
                       .Gross = t.Gross,
                       .SalesCount = t.SalesCount,
                       .RefundCount = t.RefundCount,
                       .RefundTotal = t.RefundTotal,
                       .ClearedCount = t.ClearedBasketCount,
                       .ClearedTotal = t.ClearedBasketTotal.value_or(0),
                       .NoSaleCount = t.NoSaleCount,
                       .EarliestOrigin = t.EarliestOrigin});
    // Each flag is an OR over the tills, so a single till with such an entry is enough to set it.
    v.HasSales = v.HasSales || t.SalesCount > 0;
    v.HasRefunds = v.HasRefunds || t.RefundCount > 0;
    v.HasCleared = v.HasCleared || t.ClearedBasketCount > 0;
    v.HasNoSale = v.HasNoSale || t.NoSaleCount > 0;
    v.HasPerTillEarliest = v.HasPerTillEarliest || !t.EarliestOrigin.empty();
    // The view stores a missing total as 0, so this flag is what tells "not recorded" from a true
    // zero. A till that cleared nothing does not set it.
    v.ClearedAsCount = v.ClearedAsCount || (t.ClearedBasketCount > 0 && !t.ClearedBasketTotal);
  }
  return v;
}

std::string lateTillLabel(const std::function<std::string(std::string_view)>& T, std::string_view till_id,
                          std::string_view name) {
  if (!TrimSpace(name).empty()) return std::string(TrimSpace(name));
  std::string pattern = T("reports.eod.late_other_till");
  std::array<msgfmt::Value, 1> args{msgfmt::Value(firstChars(till_id, kShortIDChars))};
  auto out = msgfmt::Sprintf(pattern, args);
  // With an empty id the filled pattern would end in a space; the trim leaves "Other till". If the
  // pattern cannot be formatted, it is used as it stands.
  return std::string(TrimSpace(out ? *out : pattern));
}

std::vector<std::string> eodLateNoteFooter(const std::optional<reports::EODLateEntries>& late,
                                           const lateNoteFormat& f) {
  std::vector<std::string> out;
  if (!hasTills(late)) return out;
  constexpr int kWidth = print::kPaperColumns;
  // A blank line sets the note off from the footer lines before it.
  out.emplace_back();
  wrapped(out, f.T("reports.zpaper.late_title"), kWidth);
  wrapped(out, f.T("reports.zpaper.late_made_before"), kWidth);
  wrapped(out, f.T("reports.zpaper.late_included"), kWidth);
  bool per_till = false;
  // One till with a time of its own is enough to drop the report-wide row. The check is for
  // non-empty text, so even a till time that DateTime cannot read has this effect.
  for (const auto& t : late->Tills) per_till = per_till || !t.EarliestOrigin.empty();
  if (!per_till) {
    if (std::string at = f.DateTime(late->EarliestOrigin); !at.empty()) {
      out.push_back(footerRow(f.T("reports.zpaper.late_earliest"), at));
    }
  }
  // The two spaces belong to the label before footerRow lays out the line, so they count towards
  // its width.
  auto row = [&](std::string label, std::string value) { out.push_back(footerRow("  " + label, value)); };
  for (const auto& t : late->Tills) {
    wrapped(out, lateTillLabel(f.T, t.TillID, t.Name), kWidth);
    row(f.T("reports.zpaper.late_entries"), std::to_string(entriesOf(t)));
    if (t.SalesCount > 0) row(counted(f, "reports.zpaper.late_sales", t.SalesCount), f.Money(t.Gross));
    if (t.RefundCount > 0) {
      // Refund totals are stored as positive amounts; the minus sign exists only on paper.
      row(counted(f, "reports.zpaper.late_refunds", t.RefundCount), "-" + f.Money(t.RefundTotal));
    }
    if (t.ClearedBasketCount > 0) {
      std::string label = counted(f, "reports.zpaper.late_cleared", t.ClearedBasketCount);
      if (t.ClearedBasketTotal) {
        row(label, f.Money(*t.ClearedBasketTotal));
      } else {
        // Without a total there is no amount to set against the label, so it stands alone, wrapped
        // at 40 to leave room for the two spaces of indent.
        wrapped(out, label, kWidth - 2, "  ");
      }
    }
    if (t.NoSaleCount > 0) row(f.T("reports.zpaper.late_no_sale"), std::to_string(t.NoSaleCount));
    if (std::string at = f.DateTime(t.EarliestOrigin); !at.empty()) row(f.T("reports.zpaper.late_earliest"), at);
  }
  return out;
}

}  // namespace cv::pages::papers
