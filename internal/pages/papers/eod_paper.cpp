/*
 * Turns the figures of an end-of-day report into the lines of a printed Z paper. buildEODDoc
 * drives the work: it settles locale and charset once in a paperFormat, fills the info lines,
 * totals and payments, then appends the footer sections in print order, with optional sections
 * guarded by their own data. The row and table helpers measure text in display columns, not bytes,
 * so accents and currency signs do not shift the amounts. The shop's country, carried in
 * eodPaperMarks, picks the word for the tax and the fixed German captions, while the other labels
 * follow the locale. The article mode and cap reach buildEODDoc as arguments;
 * resolveEODArticlePrintSettings is the one place here that reads them from the settings.
 */
#include "internal/pages/papers/eod_paper.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/papers/eod_late_note.h"
#include "internal/pages/papers/order_types.h"
#include "internal/print/layout.h"
#include "internal/print/paper_text.h"
#include "internal/settings/country_settings.h"
#include "internal/settings/store.h"

namespace cv::pages::papers {

namespace {

using print::DisplayWidth;

// The id is compared trimmed and in lower case, so "CASH" and " cash" get the same translated
// label. A method outside these four has no translation key and prints under its own name with a
// capital, "cheque" as "Cheque".
std::string methodLabel(const paperFormat& p, std::string_view method) {
  std::string id = ToLowerASCII(TrimSpace(method));
  if (id == "card") return p.T("tender.card");
  if (id == "cash") return p.T("tender.cash");
  if (id == "gift") return p.T("tender.gift_card");
  if (id == "voucher") return p.T("tender.voucher");
  return titleFirst(method);
}

// The blank line that parts two sections is written here, before the heading, so call this only
// once the section is known to have something to print.
void heading(std::vector<std::string>& out, std::string text) {
  out.emplace_back();
  out.push_back(std::move(text));
}

// A list of what the sales took, before any refund: its heading says so,
// beside the totals that take refunds off.
std::string beforeRefundsHeading(const paperFormat& p, std::string_view key) {
  // The translated heading is itself an argument of a second translated text, so each language
  // decides where the remark about refunds stands.
  return p.Tf("reports.zpaper.before_refunds", p.T(key));
}

// The fallback key is the caller's because a missing name means different things: an article
// without a group is uncategorized, a nameless till is this till.
std::string orUnattributed(const paperFormat& p, const std::string& name, std::string_view key) {
  return name.empty() ? p.T(key) : name;
}

// The callbacks hold p by reference, so the result must not outlive the paperFormat it was made
// from. buildEODDoc uses it within a single statement.
lateNoteFormat latePaperFormat(const paperFormat& p) {
  return {.T = [&p](std::string_view key) { return p.T(key); },
          .Money = [&p](int64_t v) { return p.Money(v); },
          .DateTime = [&p](std::string_view at) {
            // Unlike paperFormat::DateTime, a time that does not parse gives an empty text here,
            // not the stored one.
            auto t = l10n::ParseStoredTime(at);
            return t ? l10n::FormatDateTimeLatin(l10n::ZonedTime::Local(t->time), p.locale) : std::string();
          }};
}

}  // namespace

std::string paperFormat::Money(int64_t v) const {
  // The sign is written here, so the formatter gets an amount without one: -250 becomes "-" and
  // the text for 250. INT64_MIN has no positive counterpart and negating it would overflow, so
  // INT64_MAX takes its place.
  if (v < 0) return "-" + l10n::FormatMoneyPrint(v == INT64_MIN ? INT64_MAX : -v, locale, charset);
  return l10n::FormatMoneyPrint(v, locale, charset);
}

// The time is shown in the machine's local zone: under Europe/Berlin, 2026-03-16T08:30:00Z prints
// as 16/03/2026 09:30 in the English form.
std::string paperFormat::DateTime(std::string_view stored) const {
  auto t = l10n::ParseStoredTime(stored);
  if (!t) return std::string(stored);
  return l10n::FormatDateTimeLatin(l10n::ZonedTime::Local(t->time), locale);
}

// The default locale is read once and copied, so a paper stays in one language even if the default
// changes while it is being built.
paperFormat xDocHelpers(std::string_view charset) {
  std::string l = l10n::DefaultLocale();
  return paperFormat{l.empty() ? "en" : l, std::string(charset)};
}

// Zero and negative voucher_only both choose the short label, so the remark never appears with
// nothing to report.
std::string salesCountLabel(const paperFormat& p, int64_t count, int64_t voucher_only) {
  if (voucher_only <= 0) return p.Tf("reports.zpaper.sales", count);
  return p.Tf("reports.zpaper.sales_voucher_only", count, voucher_only);
}

// A text that already fills the width comes back whole: nothing is cut, and a row with an
// oversized amount grows instead. The early return also keeps width - w from going negative, which
// as a string length would be enormous.
std::string padStart(std::string_view s, int width) {
  int w = DisplayWidth(s);
  return w >= width ? std::string(s) : std::string(width - w, ' ') + std::string(s);
}

std::string padEnd(std::string_view s, int width) {
  int w = DisplayWidth(s);
  return w >= width ? std::string(s) : std::string(s) + std::string(width - w, ' ');
}

std::string footerRow(std::string_view label, std::string_view value) { return print::kvRow(label, value); }

void appendFooterRows(std::vector<std::string>& out, std::string_view label, std::string_view value) {
  for (auto& row : print::kvRows(label, value)) out.push_back(std::move(row));
}

std::string titleFirst(std::string_view s) {
  if (s.empty()) return {};
  // Simple case mapping of the first character only; the rest stays as typed.
  size_t i = 0;
  // DecodeRune moves i past the first character, so substr(i) below is the untouched rest. For
  // "élan" that is two bytes; cutting after one would split the letter.
  char32_t first = DecodeRune(s, i);
  if (first == static_cast<char32_t>(-1)) return std::string(s);
  std::string out;
  // The mapping is one code point to one, so a letter whose capital is written with two, such as
  // ß, stays as it is.
  AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(first))));
  out.append(s.substr(i));
  return out;
}

std::string fmtRateBP(int64_t bp) {
  std::string sign = bp < 0 ? "-" : "";
  // Adding one before negating and one after, in unsigned, keeps INT64_MIN from overflowing. For
  // -750: -(-749) is 749, plus 1 is 750.
  uint64_t a = bp < 0 ? static_cast<uint64_t>(-(bp + 1)) + 1 : static_cast<uint64_t>(bp);
  if (a % 100 == 0) return sign + std::to_string(a / 100) + "%";
  // Two digits with a leading zero keep the place value: 5 gives "05" and so 0.05%, while 10 gives
  // "10", trimmed to 0.1%. Whole percents returned above, so one digit is not zero and the
  // trimming cannot empty the text.
  std::string frac = fmt::format("{:02}", a % 100);
  while (frac.back() == '0') frac.pop_back();
  return sign + std::to_string(a / 100) + "." + frac + "%";
}

rateTableHeadings eodRateTableHeader(std::string_view locale) {
  return {l10n::T(locale, "reports.eod.net").str(), l10n::T(locale, "basket.tax").str(),
          l10n::T(locale, "reports.eod.gross").str()};
}

// The four vectors are parallel: index i is one row in each, and nets, taxes and grosses must be
// at least as long as rates. Cells are turned into text first, because the column widths depend on
// the widest text of the whole table.
std::vector<std::string> rateTableRows(const std::vector<int64_t>& rates, const std::vector<int64_t>& nets,
                                       const std::vector<int64_t>& taxes, const std::vector<int64_t>& grosses,
                                       const std::function<std::string(int64_t)>& money,
                                       const rateTableHeadings& headings) {
  std::vector<std::array<std::string, 4>> cells;
  for (size_t i = 0; i < rates.size(); ++i) {
    cells.push_back({fmtRateBP(rates[i]), money(nets[i]), money(taxes[i]), money(grosses[i])});
  }
  // The natural width starts from the headings, so a heading wider than its amounts is not cut.
  // The rate column has no heading and starts at 0.
  std::array<int, 4> natural{0, DisplayWidth(headings.Net), DisplayWidth(headings.Tax), DisplayWidth(headings.Gross)};
  for (const auto& row : cells) {
    for (int c = 0; c < 4; ++c) natural[c] = std::max(natural[c], DisplayWidth(row[c]));
  }
  // These minimums keep tables with ordinary amounts in the same columns. With the three
  // separating spaces they make 41, and the rate column takes the one left over.
  constexpr std::array<int, 4> kMin{6, 11, 10, 11};
  std::array<int, 4> widths;
  int total = 3;
  for (int c = 0; c < 4; ++c) total += widths[c] = std::max(natural[c], kMin[c]);
  // Too wide with the minimums, the table falls back to what its texts need. An 18-digit net asks
  // for 6+18+10+11+3 = 48 columns; the natural widths 3, 18, 3 and 5 need 32. If even those pass
  // the paper's edge, the rows stay too wide and no amount is shortened.
  if (total > print::kPaperColumns) {
    widths = natural;
    total = 3 + natural[0] + natural[1] + natural[2] + natural[3];
  }
  // The rate column takes what is left, so the grosses end at the paper's
  // edge like every other amount.
  if (total < print::kPaperColumns) widths[0] += print::kPaperColumns - total;
  auto line = [&](const std::array<std::string, 4>& row) {
    return padEnd(row[0], widths[0]) + " " + padStart(row[1], widths[1]) + " " + padStart(row[2], widths[2]) + " " +
           padStart(row[3], widths[3]);
  };
  // The heading row goes through the same lambda as the data, so both share their columns. It is
  // written even for no rates, so callers test for an empty list first.
  std::vector<std::string> out{line({"", headings.Net, headings.Tax, headings.Gross})};
  for (const auto& row : cells) out.push_back(line(row));
  return out;
}

// The country counts however it is typed, "de" as well as "DE". An empty country is not German.
bool eodPaperMarks::German() const { return EqualFoldASCII(TrimSpace(Country), "DE"); }

eodPaperMarks eodMarksFor(const Deps& deps, std::string copy_made) {
  return {deps.CurrentState().Country, std::move(copy_made)};
}

// A country whose tax word is not "vat" needs both heading keys, by rate and by method and rate,
// translated with that word as suffix.
std::string taxWordKey(std::string_view vat_key, std::string_view country) {
  const std::string_view word = settings::BuiltinTaxWord(country);
  if (word == "vat") return std::string(vat_key);
  return std::string(vat_key) + "." + std::string(word);
}

// A business day wins over the bounds, which are then not printed. An empty From means the window
// has no start, so the line names its end alone.
std::string eodPeriodMeta(const paperFormat& p, const reports::EODReport& r, const eodPaperMarks& marks) {
  if (!r.Day.empty()) return p.Tf("reports.zpaper.end_of_day", r.Day);
  std::string from = p.DateTime(r.From), to = p.DateTime(r.To);
  if (marks.German()) {
    // A German shop's period word is the one its tax office reads.
    return r.From.empty() ? "Zeitraum bis " + to : "Zeitraum " + from + " - " + to;
  }
  return r.From.empty() ? p.Tf("reports.zpaper.period_until", to) : p.Tf("reports.zpaper.period", from, to);
}

// "Period 13/03/2026 22:00 - 14/03/2026 22:00" is exactly 42 columns and stays whole; the same
// bounds after "Zeitraum" make 44 and are split.
std::vector<std::string> eodPeriodLines(const paperFormat& p, const reports::EODReport& r,
                                        const eodPaperMarks& marks) {
  std::string line = eodPeriodMeta(p, r, marks);
  if (print::DisplayWidth(line) <= print::kPaperColumns) return {line};
  // The end bound starts the second line ("Zeitraum 31.12.2026 17:27 -" over
  // "31.12.2026 17:27"); a caption that is wider still wraps at its words.
  const std::string to = p.DateTime(r.To);
  // The end bound is looked for from the right, because the start bound can print as the same text
  // when both fall in one minute.
  const size_t at = to.empty() ? std::string::npos : line.rfind(to);
  std::vector<std::string> out;
  // Without an end bound to break at, or with nothing in front of it, plain word wrapping must do.
  if (at == std::string::npos || at == 0) return print::wrapWords(line, print::kPaperColumns);
  // Trimming drops the space before the end bound, so the first line ends with the dash.
  for (auto& piece : print::wrapWords(TrimSpace(std::string_view(line).substr(0, at)), print::kPaperColumns)) {
    out.push_back(std::move(piece));
  }
  for (auto& piece : print::wrapWords(std::string_view(line).substr(at), print::kPaperColumns)) {
    out.push_back(std::move(piece));
  }
  return out;
}

// Starts from the defaults and replaces only what is stored and valid. Mode and cap are judged
// apart, so a bad cap does not discard a good mode.
eodArticlePrint resolveEODArticlePrintSettings(const Context& ctx, const Deps& deps) {
  eodArticlePrint out;
  if (!deps.Settings) return out;
  // The first test is for a read that succeeded, the second for a value being stored at all;
  // failing either leaves the default.
  if (auto mode = deps.Settings->Get(ctx, "reports.eod_article_print_mode"); mode && *mode) {
    std::string m(TrimSpace(**mode));
    if (m == "all" || m == "capped" || m == "off") out.Mode = m;
  }
  if (auto cap = deps.Settings->Get(ctx, "reports.eod_article_print_cap"); cap && *cap) {
    std::string_view text = TrimSpace(**cap);
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character it cannot use, so the end is checked too: "30x"
    // would otherwise pass as 30. 0 and 1000 fall outside the range and keep the default cap.
    if (ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= 999) out.Cap = n;
  }
  return out;
}

print::ReceiptDoc buildEODDoc(std::string_view shop_name, std::string_view charset, std::string_view article_mode,
                              int article_cap, const reports::EODReport& r, std::optional<int64_t> z_number,
                              const eodPaperMarks& marks) {
  paperFormat p = xDocHelpers(charset);
  const bool german = marks.German();
  auto money = [&p](int64_t v) { return p.Money(v); };
  print::ReceiptDoc doc;
  doc.StoreName = std::string(shop_name);
  doc.Charset = std::string(charset);
  // The copy line goes in front of the Z number and the period, so a reprint differs from its
  // original by this first line and nothing below it.
  if (!marks.CopyMade.empty()) doc.Info.push_back(p.Tf("reports.zpaper.copy", p.DateTime(marks.CopyMade)));
  if (z_number) doc.Info.push_back(p.Tf("reports.zpaper.z_number", std::to_string(*z_number)));
  for (auto& line : eodPeriodLines(p, r, marks)) doc.Info.push_back(std::move(line));
  doc.Info.push_back(p.Tf("reports.zpaper.generated", p.DateTime(r.GeneratedAt)));
  // The positions matter: the row for voided earlier sales is inserted by index further down.
  doc.Totals = {
      {salesCountLabel(p, r.SalesCount, r.VoucherOnlySalesCount), p.Money(r.Gross), false},
      // Nothing refunded is nothing taken off: no minus in front of a zero.
      {p.Tf("reports.zpaper.refunds", r.RefundCount), r.RefundTotal == 0 ? p.Money(0) : "-" + p.Money(r.RefundTotal),
       false},
      {p.T("reports.zpaper.tax_net"), p.Money(r.TaxNet), false},
      {p.T("reports.zpaper.net"), p.Money(r.Net), true},
  };
  // Sales an earlier close counted, voided since: off the net as refunds are.
  if (r.VoidedEarlierCount != 0) {
    // Index 2 is right after the sales and the refunds and before the tax. The total is held as a
    // positive amount and negated to show as a deduction.
    doc.Totals.insert(doc.Totals.begin() + 2, {p.Tf("reports.zpaper.voided_earlier", r.VoidedEarlierCount),
                                               p.Money(-r.VoidedEarlierTotal), false});
  }
  // A method shows what it took less what it gave back: 3000 in and 500 out print as 25.00.
  for (const auto& m : r.Methods) doc.Payments.push_back({methodLabel(p, m.Method), p.Money(m.In - m.Out), false});

  auto& f = doc.Footer;
  const auto headings = eodRateTableHeader(p.locale);
  if (!r.Tips.empty()) {
    heading(f, p.T("reports.zpaper.tips"));
    int64_t sum = 0;
    for (const auto& t : r.Tips) {
      f.push_back(footerRow(fmt::format("{}x {}", t.Count, methodLabel(p, t.Method)), p.Money(t.Amount)));
      sum += t.Amount;
    }
    f.push_back(footerRow(p.T("receipt.paper.total"), p.Money(sum)));
  }
  if (!r.TaxBands.empty()) {
    heading(f, p.T(taxWordKey("reports.zpaper.by_vat_rate", marks.Country)));
    std::vector<int64_t> rates, nets, taxes, grosses;
    for (const auto& b : r.TaxBands) {
      rates.push_back(b.RateBP), nets.push_back(b.Net), taxes.push_back(b.Tax), grosses.push_back(b.Gross);
    }
    for (auto& l : rateTableRows(rates, nets, taxes, grosses, money, headings)) f.push_back(std::move(l));
  }
  if (!r.MethodTaxBands.empty()) {
    heading(f, p.T(taxWordKey("reports.zpaper.by_method_vat_rate", marks.Country)));
    // Rows of one method are gathered as a run of neighbours, so the report must hold them sorted
    // by method; scattered rows would print a second block. For card, card, cash the runs are 0 to
    // 2 and 2 to 3. The inner loop always takes row i itself, so the outer one moves on.
    for (size_t i = 0; i < r.MethodTaxBands.size();) {
      size_t j = i;
      std::vector<int64_t> rates, nets, taxes, grosses;
      for (; j < r.MethodTaxBands.size() && r.MethodTaxBands[j].Method == r.MethodTaxBands[i].Method; ++j) {
        const auto& b = r.MethodTaxBands[j];
        rates.push_back(b.RateBP), nets.push_back(b.Net), taxes.push_back(b.Tax), grosses.push_back(b.Gross);
      }
      f.push_back(methodLabel(p, r.MethodTaxBands[i].Method) + ":");
      for (auto& l : rateTableRows(rates, nets, taxes, grosses, money, headings)) f.push_back(std::move(l));
      i = j;
    }
  }
  if (!r.Departments.empty()) {
    heading(f, beforeRefundsHeading(p, "reports.zpaper.by_department"));
    for (const auto& d : r.Departments) {
      f.push_back(footerRow(orUnattributed(p, d.Department, "reports.uncategorized"), p.Money(d.Revenue)));
    }
  }
  if (!r.Tills.empty()) {
    heading(f, beforeRefundsHeading(p, "reports.zpaper.by_till"));
    for (const auto& t : r.Tills) f.push_back(footerRow(orUnattributed(p, t.Name, "reports.this_till"), p.Money(t.Revenue)));
  }
  // Called without a guard: a report with no late entries must yield no lines here, or an empty
  // report would gain a footer.
  for (auto& l : eodLateNoteFooter(r.LateEntries, latePaperFormat(p))) f.push_back(std::move(l));
  if (r.FiscalDevice) {
    const auto& d = *r.FiscalDevice;
    heading(f, p.T("reports.zpaper.fiscal_device.title"));
    // Activity on either side is enough: tenders the till recorded against a device total of 0
    // still print the rows and end in the mismatch line.
    if (d.Total != 0 || d.TillOKCTenders != 0 || !d.ZNos.empty()) {
      f.push_back(footerRow(p.T("reports.zpaper.fiscal_device.serial"), d.Serial));
      if (!d.Maker.empty()) f.push_back(footerRow(p.T("fiscaldevice.device.maker"), d.Maker));
      std::string znos;
      for (size_t i = 0; i < d.ZNos.size(); ++i) znos += (i ? ", " : "") + std::to_string(d.ZNos[i]);
      // More than one Z number means the device was closed during the window, so the list, such as
      // "7, 8", is set in a text that says so.
      if (d.ZNos.size() > 1) znos = p.Tf("reports.zpaper.fiscal_device.z_closed_mid", znos);
      f.push_back(footerRow(p.T("reports.zpaper.fiscal_device.z_no"), znos));
      // The device's own receipt kinds, named as the device prints them.
      f.push_back(footerRow("Mali fis", std::to_string(d.MaliFis)));
      f.push_back(footerRow("Iade fisi", std::to_string(d.IadeFisi)));
      // The two kinds above print even at zero; this one and the next appear only when they
      // occurred.
      if (d.BilgiFisi > 0) f.push_back(footerRow("Bilgi fisi", std::to_string(d.BilgiFisi)));
      if (d.Other > 0) f.push_back(footerRow(p.T("reports.zpaper.fiscal_device.other"), std::to_string(d.Other)));
      f.push_back(footerRow(p.T("reports.zpaper.fiscal_device.till_tenders"), std::to_string(d.TillOKCTenders)));
      f.push_back(d.Total == d.TillOKCTenders
                      ? p.T("reports.zpaper.fiscal_device.match")
                      : p.Tf("reports.zpaper.fiscal_device.mismatch", d.Total, d.TillOKCTenders));
    } else {
      f.push_back(p.T("reports.zpaper.fiscal_device.no_activity"));
    }
  }
  if (!r.ArticleGroups.empty()) {
    heading(f, beforeRefundsHeading(p, "reports.zpaper.by_article_group"));
    for (const auto& g : r.ArticleGroups) {
      f.push_back(footerRow(orUnattributed(p, g.Group, "reports.uncategorized"), p.Money(g.Gross.Minor())));
    }
  }
  if (!r.Articles.empty() && article_mode != "off") {
    heading(f, beforeRefundsHeading(p, "reports.zpaper.by_article"));
    size_t shown = r.Articles.size();
    // The cap counts only in "capped" mode and only above zero, tested before the cast because a
    // negative number would become a huge size_t. With 31 articles and a cap of 30, 30 are shown
    // and one is left for the line below.
    if (article_mode == "capped" && article_cap > 0 && static_cast<size_t>(article_cap) < shown) shown = article_cap;
    for (size_t i = 0; i < shown; ++i) {
      f.push_back(footerRow(r.Articles[i].Name, p.Money(r.Articles[i].Gross.Minor())));
    }
    if (shown < r.Articles.size()) {
      f.push_back(p.Tf("reports.zpaper.articles_more", static_cast<int64_t>(r.Articles.size() - shown)));
    }
  }
  if (!r.Operators.empty()) {
    heading(f, beforeRefundsHeading(p, "reports.zpaper.by_operator"));
    for (const auto& o : r.Operators) {
      f.push_back(footerRow(orUnattributed(p, o.DisplayName, "reports.eod.unattributed"), p.Money(o.Gross.Minor())));
    }
  }
  // The test is on the list made for display, not on the report's own, so a list that comes back
  // empty leaves no heading behind.
  if (auto types = eodOrderTypesForDisplay(r.OrderTypes); !types.empty()) {
    heading(f, beforeRefundsHeading(p, "reports.zpaper.by_order_type"));
    for (const auto& t : types) {
      f.push_back(footerRow(p.T(t.OrderType == "takeaway" ? "basket.order_type.takeaway" : "basket.order_type.dine_in"),
                            p.Money(t.Gross.Minor())));
    }
  }
  // Any voucher movement opens the section. Issued and redeemed then print even at zero, while
  // imports and adjustments need a count of their own.
  if (r.VouchersIssuedCount > 0 || r.VouchersRedeemedCount > 0 || r.VouchersImportedCount > 0 ||
      r.VouchersAdjustedCount > 0) {
    heading(f, german ? std::string("GUTSCHEINE") : p.T("reports.zpaper.vouchers_title"));
    f.push_back(footerRow(p.Tf("reports.zpaper.vouchers_issued", r.VouchersIssuedCount), p.Money(r.VouchersIssued)));
    f.push_back(
        footerRow(p.Tf("reports.zpaper.vouchers_redeemed", r.VouchersRedeemedCount), p.Money(r.VouchersRedeemed)));
    if (r.VouchersImportedCount > 0) {
      f.push_back(
          footerRow(p.Tf("reports.zpaper.vouchers_imported", r.VouchersImportedCount), p.Money(r.VouchersImported)));
    }
    if (r.VouchersAdjustedCount > 0) {
      // An adjustment can go either way, so its sign is always written: -300 as a minus amount,
      // 300 with a plus.
      f.push_back(footerRow(p.Tf("reports.zpaper.vouchers_adjusted", r.VouchersAdjustedCount),
                         p.SignedMoney(r.VouchersAdjusted)));
    }
  }
  if (r.CancelCount > 0) {
    // In a German shop the caption is fixed but the note in brackets is translated, so an English
    // locale prints "STORNOS (voided receipts)".
    heading(f, german ? "STORNOS (" + p.T("reports.zpaper.stornos_note") + ")" : p.T("reports.zpaper.voided_title"));
    f.push_back(footerRow(p.Tf("reports.zpaper.voided", r.CancelCount), p.Money(r.CancelTotal)));
  }
  if (r.ClearedBasketCount > 0) {
    heading(f, p.T("reports.zpaper.cleared_title"));
    f.push_back(footerRow(p.Tf("reports.zpaper.cleared_baskets", r.ClearedBasketCount), p.Money(r.ClearedBasketTotal)));
  }
  if (r.NoSaleCount > 0) {
    heading(f, p.T("reports.zpaper.no_sale_title"));
    f.push_back(footerRow(p.T("reports.zpaper.no_sale_total"), std::to_string(r.NoSaleCount)));
    for (const auto& o : r.NoSaleOperators) {
      f.push_back(footerRow(orUnattributed(p, o.DisplayName, "reports.eod.unattributed"), std::to_string(o.Count)));
    }
  }
  // One title serves the shift figures and the two lines for cash outside shifts, so it is decided
  // before them; outside cash alone still gets its heading.
  if (r.CashReconciliation || r.CashOutsideShifts != 0 || r.CashGivenBackOutsideShifts != 0) {
    heading(f, p.T("reports.zpaper.cash.title"));
  }
  if (r.CashReconciliation) {
    const auto& c = *r.CashReconciliation;
    f.push_back(footerRow(p.T("reports.zpaper.cash.opening_float"), p.Money(c.OpeningFloat)));
    f.push_back(footerRow(p.T("reports.zpaper.cash.cash_sales"), p.Money(c.CashSales)));
    if (c.TipsHeldOut != 0) f.push_back(footerRow(p.T("reports.zpaper.cash.tips_held_out"), p.Money(c.TipsHeldOut)));
    f.push_back(footerRow(p.T("reports.zpaper.cash.pay_ins"), p.Money(c.PayIns)));
    f.push_back(footerRow(p.T("reports.zpaper.cash.pay_outs"), p.Money(c.PayOuts)));
    f.push_back(footerRow(p.T("reports.zpaper.cash.calculated"), p.Money(c.Calculated)));
    f.push_back(footerRow(p.T("shifts.counted"), p.Money(c.Counted)));
    // A variance says which way the drawer is out, in words, and its amount
    // carries its sign, as on the shift's close slip.
    const char* variance = c.Variance < 0   ? "reports.zpaper.cash.variance_short"
                           : c.Variance > 0 ? "reports.zpaper.cash.variance_over"
                                            : "shifts.variance";
    // Money already writes the minus, so only the plus is added here; zero gets neither.
    f.push_back(footerRow(p.T(variance), (c.Variance > 0 ? "+" : "") + p.Money(c.Variance)));
    f.push_back(footerRow(p.T("shifts.skim"), p.Money(c.Skim)));
    f.push_back(footerRow(p.T("reports.zpaper.cash.new_float"), p.Money(c.NewFloat)));
  }
  // Cash taken or given back with no shift open is in none of the drawers
  // above: each on its own line, so the block adds up and the cash of the
  // payments is all accounted.
  if (r.CashOutsideShifts != 0) {
    // The label may wrap here, where footerRow would clip it to fit beside a large amount.
    appendFooterRows(f, p.T("reports.zpaper.cash.outside_shifts"), p.Money(r.CashOutsideShifts));
  }
  if (r.CashGivenBackOutsideShifts != 0) {
    appendFooterRows(f, p.T("reports.zpaper.cash.given_back_outside_shifts"), p.Money(-r.CashGivenBackOutsideShifts));
  }
  if (r.RestoredFromBackup) {
    const auto& m = *r.RestoredFromBackup;
    f.emplace_back();
    // A dash stands for the last receipt when none is known, so the sentence has no gap.
    f.push_back(p.Tf("reports.zpaper.restored_receipts", m.NextReceipt, m.LastReceipt.empty() ? "-" : m.LastReceipt));
    f.push_back(p.Tf("reports.zpaper.restored_z", m.NextZ, m.LastZ));
  }
  // Records of these tills may be missing here: the next Z counts them.
  if (!r.TillsNotCaughtUp.empty()) {
    f.emplace_back();
    for (const auto& t : r.TillsNotCaughtUp) {
      // The till's id stands in for a missing name, so the line still says which till is meant.
      f.push_back(p.Tf("reports.zpaper.not_caught_up", t.Name.empty() ? t.TillID : t.Name));
    }
  }
  if (!r.FirstReceipt.empty()) {
    f.emplace_back();
    f.push_back(p.Tf("reports.zpaper.receipts_range", r.FirstReceipt, r.LastReceipt));
  }
  if (!r.GeneratedBy.empty()) {
    f.emplace_back();
    f.push_back(german ? "Erstellt von: " + r.GeneratedBy : p.Tf("reports.zpaper.generated_by", r.GeneratedBy));
  }
  if (!r.Annotation.empty()) {
    f.push_back(german ? "Anmerkung: " + r.Annotation : p.Tf("reports.zpaper.annotation", r.Annotation));
  }
  return doc;
}

}  // namespace cv::pages::papers
