#pragma once
// The printed end-of-day report (the Z paper) and the small layout pieces
// every report paper shares: rows of 42 printer columns, rates as percent
// texts, the rate tables and the period line. Labels are printed in the
// shop's language, never in the language of whoever pressed print. Pure
// functions of their arguments except where said; safe from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/l10n/translate.h"
#include "internal/print/receipt_doc.h"
#include "internal/reports/eod_report.h"

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::papers {


// How long the printer may take with one report paper (Z, day X, shift X, close slip).
inline constexpr auto kReportPrintTimeout = std::chrono::seconds(15);

// The texts of one paper in the paper's locale: the shop's language (the
// process default locale, "en" when unset), never the language of whoever
// asked for the print.
struct paperFormat {
  std::string locale;
  std::string charset;
  std::string T(std::string_view key) const { return l10n::T(locale, key).str(); }
  template <class... A>
  std::string Tf(std::string_view key, A&&... args) const {
    return l10n::Tf(locale, key, std::forward<A>(args)...);
  }
  // Printable in the charset (the currency code where it lacks the symbol);
  // a negative amount as "-" and the amount.
  std::string Money(int64_t v) const;
  // The sign always written: "+" for zero and above.
  std::string SignedMoney(int64_t v) const { return v < 0 ? Money(v) : "+" + Money(v); }
  // A stored time as local date and 24-hour time in ASCII digits; as stored
  // when it does not parse.
  std::string DateTime(std::string_view stored) const;
};
paperFormat xDocHelpers(std::string_view charset);

// The label of a report's sales count: "Sales (12)", or, when some of them
// sold vouchers alone (money that is no revenue yet), "Sales (12, 1
// voucher-only)", so the count says what it counts.
std::string salesCountLabel(const paperFormat& p, int64_t count, int64_t voucher_only);

// Spaces on the left (padStart) or right (padEnd) up to width columns.
std::string padStart(std::string_view s, int width);
std::string padEnd(std::string_view s, int width);
// Label left, value ending at column 42: every amount and count of a report
// paper keeps that edge. A label that leaves no space is clipped so that
// exactly one space separates the two.
std::string footerRow(std::string_view label, std::string_view value);
// The same for a label that may not fit beside its value: wrapped at its
// words over as many rows as it needs (print::kvRows), appended to out.
void appendFooterRows(std::vector<std::string>& out, std::string_view label, std::string_view value);
// The first character in upper case.
std::string titleFirst(std::string_view s);
// 1900 gives "19%", 750 "7.5%", 5 "0.05%", -700 "-7%".
std::string fmtRateBP(int64_t bp);

// The three headings of a rate table: net, tax and gross.
struct rateTableHeadings {
  std::string Net, Tax, Gross;
};
rateTableHeadings eodRateTableHeader(std::string_view locale);
// The header row and one row per rate: rate left-aligned, amounts right-aligned,
// the grosses ending at column 42.
std::vector<std::string> rateTableRows(const std::vector<int64_t>& rates, const std::vector<int64_t>& nets,
                                       const std::vector<int64_t>& taxes, const std::vector<int64_t>& grosses,
                                       const std::function<std::string(int64_t)>& money,
                                       const rateTableHeadings& headings);
// How a Z paper is captioned and marked. A German shop keeps the German
// captions its tax office reads ("Zeitraum", "GUTSCHEINE", "STORNOS",
// "Erstellt von", "Anmerkung"); every other shop reads them in its language.
// A reprint from the archive says it is a copy, and when it was made.
struct eodPaperMarks {
  std::string Country;   // the shop's country, ISO code ("store.country")
  std::string CopyMade;  // RFC 3339 time of a reprint; empty for the original
  bool German() const;
};
// The country of the shop as the page layer caches it.
eodPaperMarks eodMarksFor(const Deps& deps, std::string copy_made = "");

// The key of a heading that names the tax: the VAT key itself in a country
// that calls it VAT, else that key with the country's word after a dot
// ("reports.zpaper.by_vat_rate.sales_tax" in the US).
std::string taxWordKey(std::string_view vat_key, std::string_view country);

// The period line: the day, or the window's bounds as local date and time.
std::string eodPeriodMeta(const paperFormat& p, const reports::EODReport& r, const eodPaperMarks& marks);
// The period line as paper lines of at most 42 columns: one that is wider
// breaks before its end bound, so no date is parted from its time.
std::vector<std::string> eodPeriodLines(const paperFormat& p, const reports::EODReport& r,
                                        const eodPaperMarks& marks);

inline constexpr int kEODArticleCapDefault = 30;
struct eodArticlePrint {
  std::string Mode = "capped";  // "all", "capped" or "off"
  int Cap = kEODArticleCapDefault;
};
// "reports.eod_article_print_mode" and "reports.eod_article_print_cap", defaults applied.
eodArticlePrint resolveEODArticlePrintSettings(const Context& ctx, const Deps& deps);

// The Z paper in the shop's language (the process default locale, "en" when
// unset), headed by the close's Z number; none for figures no close archived
// (the day so far).
print::ReceiptDoc buildEODDoc(std::string_view shop_name, std::string_view charset, std::string_view article_mode,
                              int article_cap, const reports::EODReport& r, std::optional<int64_t> z_number,
                              const eodPaperMarks& marks);

}  // namespace cv::pages::papers
