// The Z paper and the row layouts every report paper shares, and the split
// of each tax band over the payment methods that paid for it.
#include "internal/pages/papers/eod_paper.h"

#include <gtest/gtest.h>

#include "internal/config/i18n.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/papers/eod_method_bands.h"
#include "internal/pages/papers/paper_fixture_test.h"
#include "internal/base/text.h"
#include "internal/dbtest/scoped_tz.h"
#include "internal/print/paper.h"
#include "internal/print/paper_text.h"
#include "internal/reports/reports_fixture_test.h"
#include "tests/support/golden.h"

namespace cv::pages::papers {
namespace {

using reports::EODReport;
using reports::MethodTaxBand;
using sales::EODTaxBandSale;

// The expected texts are English with euro amounts, so these cases rely on the locale and currency
// PaperTest puts in force. Layout tests that pass in finished texts use plain TEST.
class EODPaper : public testing::PaperTest {};

// 5 and 10 are the pair to watch: the leading zero of "05" must stay and the trailing one of "10"
// must go. 0 counts as a whole percent, and a negative rate is formatted by its size with the sign
// in front.
TEST(EODPaperLayout, RatesAsPercentTexts) {
  const std::pair<int64_t, std::string> cases[] = {
      {1900, "19%"}, {0, "0%"},   {750, "7.5%"},  {1925, "19.25%"},
      {5, "0.05%"},  {10, "0.1%"}, {-700, "-7%"}, {-750, "-7.5%"},
  };
  for (const auto& [bp, want] : cases) EXPECT_EQ(fmtRateBP(bp), want) << bp;
}

// The widths count columns, not bytes: "€10.00" is six, so 4 + 32 + 6 and 35 + 1 + 6 both make 42.
// A value of 45 leaves no room for a label, yet it keeps its separating space and is not cut. The
// combining accent adds a code point but no column, so the label still counts as four.
TEST(EODPaperLayout, RowsKeepTheirColumns) {
  struct Case {
    std::string name;
    std::string label, value, want;
  } cases[] = {
      {"a row fills to 42", "Cash", "€10.00", "Cash" + std::string(32, ' ') + "€10.00"},
      {"a long label is clipped", std::string(40, 'L'), "€10.00", std::string(35, 'L') + " €10.00"},
      {"a value too wide for any label", "Cash", std::string(45, 'V'), " " + std::string(45, 'V')},
      {"marks take no column", "Cafe\u0301", "1", "Cafe\u0301" + std::string(37, ' ') + "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(footerRow(c.label, c.value), c.want);
  }
  EXPECT_EQ(padStart("ab", 4), "  ab");
  // Five columns into a width of four: the text comes back whole.
  EXPECT_EQ(padEnd("abcde", 4), "abcde");
  EXPECT_EQ(titleFirst("cash"), "Cash");
  // The first letter takes two bytes, so this fails if the capital is made from the first byte.
  EXPECT_EQ(titleFirst("élan vital"), "Élan vital");
  EXPECT_EQ(titleFirst(""), "");
}

// Covers both ways the widths are chosen: the minimums for ordinary amounts, and the natural
// widths once a long amount no longer fits beside them.
TEST(EODPaperLayout, RateTablesEndAtTheEdgeUnlessAnAmountIsTooWide) {
  auto money = [](int64_t v) { return std::to_string(v); };
  rateTableHeadings h{"Net", "Tax", "Gross"};
  auto narrow = rateTableRows({1900, 700}, {100, 20}, {19, 1}, {119, 21}, money, h);
  ASSERT_EQ(narrow.size(), 3u);
  // The first 8 spaces are the empty rate cell of 7 and its separator. After them come the
  // headings, right-aligned in 11, 10 and 11 columns: "Net" has 8 spaces before it, "Tax" 7 and a
  // separator, "Gross" 6 and a separator.
  EXPECT_EQ(narrow[0], std::string(8, ' ') + std::string(8, ' ') + "Net" + std::string(8, ' ') + "Tax" +
                           std::string(7, ' ') + "Gross");
  EXPECT_EQ(narrow[1], "19%    " + std::string(9, ' ') + "100" + std::string(9, ' ') + "19" + std::string(9, ' ') + "119");
  for (const auto& row : narrow) EXPECT_EQ(print::DisplayWidth(row), 42) << row;
  // One amount of 20 columns would push the widened table past 42: the
  // natural widths, and the rate column takes what is left.
  auto wide = rateTableRows({1900}, {100000000000000000}, {1}, {1}, money, h);
  // The natural widths are 3, 18, 3 and 5, with separators 32. The rate column takes the other 10
  // and becomes 13, so 10 spaces of padding and one separator follow "19%".
  EXPECT_EQ(wide[1], "19%" + std::string(11, ' ') + "100000000000000000   1     1");
  EXPECT_EQ(print::DisplayWidth(wide[1]), 42);
}

TEST_F(EODPaper, AnEmptyReportPrintsItsTotalsOnly) {
  EODReport r;
  r.Day = "2026-03-14";
  r.GeneratedAt = "2026-03-14T21:05:00Z";
  // No Z number and default marks, so neither a copy line nor a number may come before the period.
  auto doc = buildEODDoc("Corner Shop", "cp858", "capped", 30, r, std::nullopt, {});
  EXPECT_EQ(doc.StoreName, "Corner Shop");
  ASSERT_EQ(doc.Info.size(), 2u);
  EXPECT_EQ(doc.Info[0], "End of day 2026-03-14");
  EXPECT_TRUE(doc.Info[1].starts_with("Generated ")) << doc.Info[1];
  // Four rows, not five: the row for earlier sales voided since appears only with a count.
  ASSERT_EQ(doc.Totals.size(), 4u);
  EXPECT_EQ(doc.Totals[0].Label, "Sales (0)");
  EXPECT_EQ(doc.Totals[1].Amount, "€0.00") << "no minus in front of nothing refunded";
  EXPECT_TRUE(doc.Totals[3].Strong);
  EXPECT_TRUE(doc.Payments.empty());
  // An empty footer shows that the guards of the optional sections hold, the late-entry note
  // included.
  EXPECT_TRUE(doc.Footer.empty());
}

// The Z paper's sales count says when some of its sales took money for
// vouchers alone.
TEST_F(EODPaper, TheSalesCountSaysWhenSomeSoldVouchersOnly) {
  EODReport r;
  r.Day = "2026-03-14";
  r.GeneratedAt = "2026-03-14T21:05:00Z";
  r.SalesCount = 12;
  r.VoucherOnlySalesCount = 1;
  r.Gross = 4835;
  r.Net = 4835;
  auto doc = buildEODDoc("Corner Shop", "cp858", "capped", 30, r, std::nullopt, {});
  EXPECT_EQ(doc.Totals[0].Label, "Sales (12, 1 voucher-only)");
  const std::string paper = print::RenderText(doc);
  // The totals on the rendered paper must have the same shape as a footer row: 26 columns of
  // label, 10 spaces and 6 of amount.
  EXPECT_NE(paper.find(footerRow("Sales (12, 1 voucher-only)", "€48.35")), std::string::npos) << paper;
}

// The captions follow the shop's country (a German shop keeps the wording its
// tax office reads), the times are the shop's local ones in its date form, and
// the drawer block shows what the shifts counted with the cash taken outside
// any shift on a line of its own; one row per country and shift state.
TEST_F(EODPaper, CaptionsAndTheDrawerFollowTheCountryAndTheShifts) {
  // Pinned so the local times are the same on any machine. In mid-March Berlin is one hour ahead
  // of UTC.
  dbtest::ScopedTZ tz("Europe/Berlin");
  // The two middle states have a cash reconciliation and the last two have cash taken outside a
  // shift; one state has both.
  enum Shifts { kNone, kClosed, kClosedAndOutside, kOutsideOnly };
  struct Case {
    std::string country;
    Shifts shifts;
    // True leaves From empty, which is how a window without a start reaches the paper.
    bool first_close;
    // The period's paper lines: one of exactly 42 columns stays whole, a
    // wider one breaks before its end bound.
    std::vector<std::string> period;
    std::string vouchers, voided, author, note;
  } cases[] = {
      {"GB", kClosedAndOutside, false, {"Period 13/03/2026 22:00 - 14/03/2026 22:00"}, "Vouchers", "Voided receipts",
       "Prepared by: Anna", "Note: short by a coin"},
      {"GB", kNone, true, {"Up to 14/03/2026 22:00"}, "Vouchers", "Voided receipts", "Prepared by: Anna",
       "Note: short by a coin"},
      {"TR", kClosed, false, {"Period 13/03/2026 22:00 - 14/03/2026 22:00"}, "Vouchers", "Voided receipts",
       "Prepared by: Anna", "Note: short by a coin"},
      {"", kOutsideOnly, false, {"Period 13/03/2026 22:00 - 14/03/2026 22:00"}, "Vouchers", "Voided receipts",
       "Prepared by: Anna", "Note: short by a coin"},
      {"DE", kClosedAndOutside, false, {"Zeitraum 13/03/2026 22:00 -", "14/03/2026 22:00"}, "GUTSCHEINE",
       "STORNOS (voided receipts)", "Erstellt von: Anna", "Anmerkung: short by a coin"},
      {"de", kNone, true, {"Zeitraum bis 14/03/2026 22:00"}, "GUTSCHEINE", "STORNOS (voided receipts)",
       "Erstellt von: Anna", "Anmerkung: short by a coin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.country + " " + std::to_string(c.shifts));
    EODReport r;
    // The bounds are stored in different forms, one in UTC and one with an offset, and both must
    // print as 22:00 local time.
    if (!c.first_close) r.From = "2026-03-13T21:00:00Z";
    r.To = "2026-03-14T22:00:00+01:00";
    r.VouchersIssuedCount = 1;
    r.CancelCount = 1;
    r.GeneratedBy = "Anna";
    r.Annotation = "short by a coin";
    if (c.shifts == kClosed || c.shifts == kClosedAndOutside) {
      // The figures agree: 5000 + 3250 = 8250, counted the same, so the variance is zero. Fields
      // not named are zero too, and so no row for tips held out appears.
      r.CashReconciliation = sales::CashReconciliation{
          .OpeningFloat = 5000, .CashSales = 3250, .Calculated = 8250, .Counted = 8250, .NewFloat = 8250};
    }
    if (c.shifts == kClosedAndOutside || c.shifts == kOutsideOnly) r.CashOutsideShifts = 910;
    auto doc = buildEODDoc("", "cp858", "capped", 30, r, std::nullopt, {c.country, ""});
    // The extra line is the generated one, printed even though this report sets no time for it.
    // The size is asserted first because the range below steps back from the end.
    ASSERT_EQ(doc.Info.size(), c.period.size() + 1) << "the period lines and the generated line";
    EXPECT_EQ(std::vector<std::string>(doc.Info.begin(), doc.Info.end() - 1), c.period);
    // On paper too, every line of the period whole.
    const std::string paper = print::RenderText(doc);
    // The line break in the search proves that the renderer did not wrap the line a second time.
    for (const auto& line : c.period) EXPECT_NE(paper.find(line + "\n"), std::string::npos) << paper;
    // Compares whole footer lines, so a caption inside a longer line does not count as found.
    auto has = [&](std::string_view line) {
      return std::find(doc.Footer.begin(), doc.Footer.end(), line) != doc.Footer.end();
    };
    EXPECT_TRUE(has(c.vouchers));
    EXPECT_TRUE(has(c.voided));
    EXPECT_TRUE(has(c.author));
    EXPECT_TRUE(has(c.note));
    // Cash outside a shift is enough for the title, even with no reconciliation beneath it.
    EXPECT_EQ(has("Cash in the drawer"), c.shifts != kNone);
    // 3250 prints as €32.50 only where a shift supplied figures; the outside-only case must not
    // show shift rows full of zeros.
    EXPECT_EQ(has(footerRow("Cash sales", "€32.50")), c.shifts == kClosed || c.shifts == kClosedAndOutside);
    EXPECT_EQ(has(footerRow("Calculated", "€82.50")), c.shifts == kClosed || c.shifts == kClosedAndOutside);
    EXPECT_EQ(has(footerRow("Cash taken with no shift open", "€9.10")),
              c.shifts == kClosedAndOutside || c.shifts == kOutsideOnly);
  }
}

// A Z closed while this till waited for other tills' records says which,
// once a till, and keeps saying it when the archived report is printed again.
TEST_F(EODPaper, AZClosedWhileTillsHadNotCaughtUpNamesThem) {
  EODReport r;
  r.Day = "2026-03-14";
  // The second till has no name on purpose, so that its id has to appear in its place.
  r.TillsNotCaughtUp = {{.TillID = "t-bar", .Name = "Bar", .Cause = "restore", .Since = "2026-03-14T10:00:00Z"},
                        {.TillID = "t-9", .Cause = "promotion", .Since = "2026-03-14T10:00:00Z"}};
  // A trip through the stored form, because a reprint is built from the decoded report and a field
  // lost there would drop the warning. The result is asserted before it is dereferenced.
  auto back = reports::DecodeEODReport(reports::EncodeEODReport(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->TillsNotCaughtUp, r.TillsNotCaughtUp);
  auto doc = buildEODDoc("", "cp858", "capped", 30, *back, std::nullopt, {"GB", ""});
  // A count of exactly one catches a till named twice as well as one left out.
  EXPECT_EQ(std::count(doc.Footer.begin(), doc.Footer.end(), "Not yet received from till Bar"), 1);
  EXPECT_EQ(std::count(doc.Footer.begin(), doc.Footer.end(), "Not yet received from till t-9"), 1)
      << "a till without a name by its id";
  EODReport none;
  none.Day = "2026-03-14";
  // A report with no such tills must not carry the field in its stored form at all.
  EXPECT_EQ(reports::EncodeEODReport(none).find("tills_not_caught_up"), std::string::npos);
}

TEST_F(EODPaper, AReprintSaysItIsACopy) {
  dbtest::ScopedTZ tz("Europe/Berlin");
  EODReport r;
  r.Day = "2026-03-14";
  // Both papers get the same report and Z number; the time of the reprint is the single difference
  // between the calls.
  auto original = buildEODDoc("", "cp858", "capped", 30, r, 7, {"GB", ""});
  auto copy = buildEODDoc("", "cp858", "capped", 30, r, 7, {"GB", "2026-03-16T08:30:00Z"});
  ASSERT_EQ(copy.Info.size(), original.Info.size() + 1);
  // 08:30 UTC is 09:30 in Berlin on that date, which shows the copy time goes through the same
  // local formatting as the other times.
  EXPECT_EQ(copy.Info[0], "COPY - reprinted 16/03/2026 09:30");
  // The rest of the info lines must match one by one, so a copy cannot alter the number, the
  // period or the generated line.
  EXPECT_EQ(std::vector(copy.Info.begin() + 1, copy.Info.end()), original.Info);
}

TEST_F(EODPaper, ArticlesFollowTheirPrintMode) {
  // The cap is 30 throughout. 31 articles leave one over, exactly 30 must not announce a
  // remainder, "all" ignores the cap, and "off" prints neither rows nor the line for more.
  struct Case {
    std::string mode;
    int articles;
    size_t rows;
    bool more;
  } cases[] = {{"capped", 31, 30, true}, {"capped", 30, 30, false}, {"all", 31, 31, false}, {"off", 31, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.articles));
    EODReport r;
    // The names share a prefix so that article rows can be counted in the footer; the amounts stay
    // at zero because they play no part.
    for (int i = 0; i < c.articles; ++i) r.Articles.push_back({.Name = "Item " + std::to_string(i)});
    auto doc = buildEODDoc("", "utf8", c.mode, 30, r, std::nullopt, {});
    size_t rows = 0;
    bool more = false;
    for (const auto& l : doc.Footer) {
      if (l.starts_with("Item ")) ++rows;
      if (l == "… and 1 more items") more = true;
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(more, c.more);
  }
}

TEST_F(EODPaper, CashBlockAndMethodRuns) {
  EODReport r;
  r.Methods = {{"card", 5000, 0}, {"cash", 3000, 500}};
  // Sorted by method, as the grouping needs. The two card rows make one block of two rates and the
  // cash row a block of one.
  r.MethodTaxBands = {{"card", 700, 10, 1, 11}, {"card", 1900, 100, 19, 119}, {"cash", 1900, 50, 9, 59}};
  r.CashReconciliation = sales::CashReconciliation{.OpeningFloat = 10000, .Variance = -250};
  auto doc = buildEODDoc("", "cp858", "capped", 30, r, std::nullopt, {});
  ASSERT_EQ(doc.Payments.size(), 2u);
  EXPECT_EQ(doc.Payments[0].Label, "Card");
  // 3000 taken less 500 given back.
  EXPECT_EQ(doc.Payments[1].Amount, "€25.00");
  // Gives the line's index, or the footer's size when it is missing. Comparing with the size is
  // therefore the check that the line was found.
  auto at = [&](std::string_view line) {
    return std::find(doc.Footer.begin(), doc.Footer.end(), line) - doc.Footer.begin();
  };
  // One block per method, each with its own header row.
  auto card = at("Card:"), cash = at("Cash:");
  // Asserted, not just expected: the lines after it index the footer from this position and would
  // run past its end.
  ASSERT_LT(card, static_cast<long>(doc.Footer.size()));
  // The card block is its label, its heading row and two rates, so the cash label comes four lines
  // later.
  EXPECT_EQ(cash - card, 4);
  EXPECT_NE(doc.Footer[card + 1].find("Gross"), std::string::npos);
  EXPECT_TRUE(doc.Footer[card + 2].starts_with("7%"));
  EXPECT_LT(at(footerRow("Variance (short)", "-€2.50")), static_cast<long>(doc.Footer.size()));
  // A section heading has a blank line before it.
  EXPECT_EQ(doc.Footer[at("Cash in the drawer") - 1], "");
}

// A drawer that is out says which way, in words, with the amount signed as on
// the shift's close slip; one that is right says nothing more.
TEST_F(EODPaper, AVarianceSaysWhichWayTheDrawerIsOut) {
  // Zero has a label of its own and no sign, so the three cases cover both comparisons and the
  // fall-through.
  struct {
    int64_t variance;
    std::string row;
  } cases[] = {
      {-250, footerRow("Variance (short)", "-€2.50")},
      {120, footerRow("Variance (over)", "+€1.20")},
      {0, footerRow("Variance", "€0.00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variance);
    EODReport r;
    r.CashReconciliation = sales::CashReconciliation{.Variance = c.variance};
    auto doc = buildEODDoc("", "cp858", "capped", 30, r, std::nullopt, {});
    EXPECT_NE(std::find(doc.Footer.begin(), doc.Footer.end(), c.row), doc.Footer.end()) << c.row;
    // The words must carry the message: no line of the footer may use an exclamation mark.
    for (const auto& line : doc.Footer) EXPECT_EQ(line.find('!'), std::string::npos) << line;
  }
}

TEST_F(EODPaper, MoneyFallsBackToTheCodeWhereTheCharsetLacksTheSymbol) {
  EODReport r;
  r.Gross = 1234;
  // ASCII has no euro sign, so 1234 prints with the currency code and a space before the amount.
  EXPECT_EQ(buildEODDoc("", "ascii", "capped", 30, r, std::nullopt, {}).Totals[0].Amount, "EUR 12.34");
}

// A close that has something in every section of the paper.
EODReport fullDay() {
  EODReport r;
  r.From = "2026-03-13T22:00:00+01:00";
  r.To = "2026-03-14T22:00:01+01:00";
  r.GeneratedAt = "2026-03-14T21:00:01Z";
  r.SalesCount = 42;
  r.Gross = 123456;
  r.RefundCount = 2;
  r.RefundTotal = 1550;
  r.TaxNet = 19712;
  // The totals agree: 123456 gross less 1550 refunded less 19712 tax is 102194.
  r.Net = 102194;
  // The two amounts taken, 60000 and 63456, add up to the gross. The 1550 given back in cash is
  // the refund total.
  r.Methods = {{"cash", 60000, 1550}, {"card", 63456, 0}};
  r.Tips = {{"card", 3, 450}};
  r.TaxBands = {{700, 9346, 654, 10000}, {1900, 95400, 18126, 113526}};
  // The methods' rows add up to the bands above. At 1900 the nets 53325 + 42075 make 95400, the
  // taxes 10131 + 7995 make 18126 and the grosses 63456 + 50070 make 113526. Cash is split over
  // two rates and card has one, so blocks of different length are printed.
  r.MethodTaxBands = {{"card", 1900, 53325, 10131, 63456}, {"cash", 700, 9346, 654, 10000},
                      {"cash", 1900, 42075, 7995, 50070}};
  // The nameless department here and the nameless till below exercise the two fallback labels.
  // Either list adds up to 123456.
  r.Departments = {{"Drinks", 30, 80000}, {"", 12, 43456}};
  r.Tills = {{"", "", 40, 120000}, {"t2", "Bar", 2, 3456}};
  r.LateEntries = reports::EODLateEntries{.Tills = {{.TillID = "t2", .Name = "Bar", .SalesCount = 1, .Gross = 1200}}};
  r.ArticleGroups = {{"Coffee", 20, money::Money::FromMinor(50000), money::Money::FromMinor(59500)}};
  // The second name is 44 columns, wider than the paper by itself, so its row tests the clipping
  // of a label before its amount.
  r.Articles = {{"Flat White", 20, money::Money::FromMinor(50000), money::Money::FromMinor(59500)},
                {"A croissant with a name too long for one row", 5, money::Money::FromMinor(1000),
                 money::Money::FromMinor(1190)}};
  r.Operators = {{"u-anna", "Anna", 40, money::Money::FromMinor(100000), money::Money::FromMinor(120000)}};
  r.OrderTypes = {{"takeaway", 10, money::Money::FromMinor(20000), money::Money::FromMinor(23800)}};
  // 40 sales and 2 returns on the device make 42, equal to the till's tenders, so the matching
  // text is printed. The optional receipt kinds are left at zero and get no row.
  r.FiscalDevice = reports::FiscalDeviceWindow{.Serial = "AB123", .Maker = "Acme", .ZNos = {7}, .MaliFis = 40,
                                               .IadeFisi = 2, .Total = 42, .TillOKCTenders = 42};
  r.VouchersIssuedCount = 1;
  r.VouchersIssued = 2500;
  r.VouchersRedeemedCount = 2;
  r.VouchersRedeemed = 1800;
  r.VouchersAdjustedCount = 1;
  // Negative, to show an adjustment that lowers what is owed; imports are left out, so their row
  // must not appear.
  r.VouchersAdjusted = -300;
  r.CancelCount = 1;
  r.CancelTotal = 990;
  r.ClearedBasketCount = 3;
  r.ClearedBasketTotal = 2150;
  r.NoSaleCount = 2;
  r.NoSaleOperators = {{"u-anna", "Anna", 2}};
  // The drawer adds up: 10000 + 58450 + 500 - 1200 = 67750. Counting 67500 leaves it 250 short,
  // and skimming 50000 of that leaves 17500. The cash sales are the 60000 taken less the 1550
  // refunded.
  r.CashReconciliation = sales::CashReconciliation{.OpeningFloat = 10000, .CashSales = 58450, .PayIns = 500,
                                                   .PayOuts = 1200, .Calculated = 67750, .Counted = 67500,
                                                   .Variance = -250, .Skim = 50000, .NewFloat = 17500};
  r.FirstReceipt = "1-000000001";
  r.LastReceipt = "1-000000044";
  r.GeneratedBy = "Anna";
  r.Annotation = "Till 1 short by a coin";
  return r;
}

// Every amount and count of the paper ends at the paper's edge, as the
// golden text shows; a line with money that is not 42 columns wide is a row
// whose amount stops short of it.
// The rate tables are headed with the shop's own word for its tax.
TEST_F(EODPaper, TheRateTablesNameTheShopsTax) {
  // Country decides the word, not language: the locale is English throughout. Germany shows "VAT"
  // because this heading is translated and not one of its fixed captions, an unset country falls
  // back to VAT, and "us" must behave as "US".
  struct Case {
    std::string country, by_rate, by_method;
  } cases[] = {
      {"GB", "By VAT rate", "By payment method and VAT rate"},
      {"US", "By sales tax rate", "By payment method and sales tax rate"},
      {"us", "By sales tax rate", "By payment method and sales tax rate"},
      {"IN", "By GST rate", "By payment method and GST rate"},
      {"DE", "By VAT rate", "By payment method and VAT rate"},
      {"", "By VAT rate", "By payment method and VAT rate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.country);
    // The full day is used because both tables must be present for their headings to show.
    const std::string paper =
        print::RenderText(buildEODDoc("", "utf8", "capped", 30, fullDay(), std::nullopt, {c.country, ""}));
    EXPECT_NE(paper.find(c.by_rate + "\n"), std::string::npos) << paper;
    EXPECT_NE(paper.find(c.by_method + "\n"), std::string::npos) << paper;
    // Where the tax has another name, "VAT" may not turn up anywhere on the paper, not just in
    // these two headings.
    if (c.by_rate != "By VAT rate") {
      EXPECT_EQ(paper.find("VAT"), std::string::npos) << paper;
    }
  }
}

TEST_F(EODPaper, EveryAmountEndsAtTheEdge) {
  dbtest::ScopedTZ tz("Europe/Berlin");
  // Mode "all" keeps the cap out of play, so the long article name is sure to be printed.
  std::string text = print::RenderText(buildEODDoc("Corner Shop", "cp858", "all", 30, fullDay(), 12, {"GB", ""}));
  for (std::string_view line : Split(text, '\n')) {
    // Lines without a euro sign are passed over here; captions and rows of plain counts are held
    // by the golden text alone.
    if (line.find("€") == std::string_view::npos) continue;
    EXPECT_EQ(print::DisplayWidth(line), 42) << line;
  }
  // The golden text also fixes the order and wording of the sections, so an intended change of
  // layout has to update that file too.
  testsupport::ExpectGolden(text, "internal/pages/papers/testdata/z_paper.txt");
}

// A close after voids of sales an earlier close counted, and of sales whose
// cash a drawer held with no shift open: the earlier sales come off the
// totals beside the refunds, the cash given back has its own line beside the
// cash taken with no shift open, in each of the shop's languages, each label
// whole on the paper and no row wider than it.
TEST_F(EODPaper, VoidsOfEarlierSalesAndCashGivenBackWithNoShiftOpen) {
  EODReport r;
  r.SalesCount = 1;
  r.Gross = 1000;
  r.VoidedEarlierCount = 2;
  // A nine-digit amount takes so much of the row that a long label cannot stand beside it and has
  // to wrap.
  r.VoidedEarlierTotal = 123456789;
  // The paper prints the net it is given and does not work it out, so the test subtracts the
  // voided sales itself.
  r.Net = 1000 - 123456789;
  r.CashOutsideShifts = 910;
  r.CashGivenBackOutsideShifts = 123456789;
  // Translations differ in length, and two of these languages are written from right to left.
  for (const char* locale : {"en", "ar", "fa", "tr"}) {
    SCOPED_TRACE(locale);
    // buildEODDoc takes no locale; it reads the process default, which therefore has to be set
    // before the call.
    InLocale(locale);
    const std::string earlier = l10n::Tf(locale, "reports.zpaper.voided_earlier", int64_t{2});
    const std::string given = l10n::T(locale, "reports.zpaper.cash.given_back_outside_shifts").str();
    auto doc = buildEODDoc("Shop", "utf-8", "all", 0, r, std::nullopt, {});
    // The four standing rows and the one for voided sales. Asserted because index 2 is read next.
    ASSERT_GE(doc.Totals.size(), 5u);
    EXPECT_EQ(doc.Totals[2].Label, earlier) << "beside the refunds";
    EXPECT_EQ(doc.Totals[2].Amount, "-" + l10n::FormatMoneyPrint(123456789, locale, "utf-8"));
    const std::string text = print::RenderText(doc);
    for (std::string_view line : Split(text, '\n')) EXPECT_LE(print::DisplayWidth(line), 42) << line;
    for (const auto& label : {earlier, given}) EXPECT_NE(Flat(text).find(label), std::string::npos) << label << "\n" << text;
    // Cash taken with no shift open comes before cash given back.
    EXPECT_LT(Flat(text).find(l10n::T(locale, "reports.zpaper.cash.outside_shifts").str()), Flat(text).find(given));
  }
  // Back to English, because the texts searched for below are English.
  InLocale("en");
  r.VoidedEarlierCount = 0;
  r.VoidedEarlierTotal = 0;
  // Cash taken outside a shift stays at 910, so the cash block is still printed and only the line
  // for cash given back has to vanish.
  r.CashGivenBackOutsideShifts = 0;
  const std::string text = print::RenderText(buildEODDoc("Shop", "utf-8", "all", 0, r, std::nullopt, {}));
  EXPECT_EQ(text.find("Earlier sales voided"), std::string::npos) << "none, no line";
  EXPECT_EQ(text.find("given back"), std::string::npos);
}

TEST_F(EODPaper, TheCloseNamesItsZNumber) {
  EODReport r;
  r.Day = "2026-03-14";
  auto doc = buildEODDoc("", "cp858", "capped", 30, r, 7, {});
  // The Z number, the period and the generated line; with no copy time the number comes first.
  ASSERT_EQ(doc.Info.size(), 3u);
  EXPECT_EQ(doc.Info[0], "Z 7");
  EXPECT_EQ(doc.Info[1], "End of day 2026-03-14");
  EXPECT_EQ(buildEODDoc("", "cp858", "capped", 30, r, std::nullopt, {}).Info[0], "End of day 2026-03-14")
      << "figures no close archived carry no number";
}

// The rows are compared with worked amounts down to the last cent, since the point of the split is
// that rounding loses and adds nothing.
TEST(EODMethodTaxBands, EachMethodsBandsAddUpToWhatItTook) {
  // A sale of goods at 20% with prices that include the tax, and the rates,
  // taxes and totals of its lines.
  auto sale = [](std::string id, std::string type, std::vector<sales::EODTaxBandPayment> pays,
                 std::vector<sales::EODTaxBandLine> lines = {{2000, 167, 1000}}, int64_t vouchers = 0) {
    // Subtotal and tax are summed from the lines so that a sale cannot contradict itself. In the
    // default line the tax is inside the price: 1000 at 20% holds 1000 × 20 / 120, rounded to 167.
    EODTaxBandSale s;
    s.ID = std::move(id);
    s.SaleType = std::move(type);
    for (const auto& l : lines) {
      s.Subtotal += l.LineTotal;
      s.TaxTotal += l.TaxAmount;
    }
    s.VoucherIssueTotal = vouchers;
    // Vouchers sold raise the total but not the subtotal, so payments can exceed the value of the
    // goods.
    s.Total = s.Subtotal + vouchers;
    s.Lines = std::move(lines);
    s.Payments = std::move(pays);
    return s;
  };
  struct Case {
    std::string name;
    std::vector<EODTaxBandSale> sales;
    // For the first case, the tax of 467 splits by 770 and 2030 of 2800 into 128.425 and 338.575.
    // Rounded down that is 466, and the missing cent goes to the larger remainder: 128 and 339.
    // The nets are what is left, 642 and 1691.
    std::vector<MethodTaxBand> want;
  } cases[] = {
      {"28.00 paid 20.30 by voucher and 7.70 in cash: 7.70 and 20.30, not 7.69 and 20.31",
       {sale("s1", "sale", {{"cash", 770}, {"voucher", 2030}}, {{2000, 467, 2800}})},
       {{"cash", 2000, 642, 128, 770}, {"voucher", 2000, 1691, 339, 2030}}},
      {"two rates over two methods: each method's rows add up to its payment, each rate's to its band",
       {sale("s1", "sale", {{"card", 1000}, {"cash", 410}}, {{500, 10, 210}, {2000, 200, 1200}})},
       {{"card", 500, 142, 7, 149},
        {"card", 2000, 709, 142, 851},
        {"cash", 500, 58, 3, 61},
        {"cash", 2000, 291, 58, 349}}},
      {"the tax follows the gross by largest remainder", {sale("s1", "sale", {{"card", 200}, {"cash", 800}})},
       {{"card", 2000, 167, 33, 200}, {"cash", 2000, 666, 134, 800}}},
      {"one method takes the band whole", {sale("s1", "sale", {{"cash", 1000}})}, {{"cash", 2000, 833, 167, 1000}}},
      {"a method's part however small is its own", {sale("s1", "sale", {{"a", 999}, {"b", 1}})},
       {{"a", 2000, 832, 167, 999}, {"b", 2000, 1, 0, 1}}},
      {"vouchers sold beside the goods: the methods share the goods in proportion",
       {sale("s1", "sale", {{"cash", 1500}}, {{2000, 167, 1000}}, 500),
        sale("s2", "sale", {{"card", 500}, {"cash", 1000}}, {{2000, 167, 1000}}, 500)},
       {{"card", 2000, 277, 56, 333}, {"cash", 2000, 1389, 278, 1667}}},
      {"a return counts against its methods", {sale("r1", "return", {{"card", 200}, {"cash", 800}})},
       {{"card", 2000, -167, -33, -200}, {"cash", 2000, -666, -134, -800}}},
      {"a negative payment takes its part below zero and the parts still add up",
       {sale("s1", "sale", {{"card", -200}, {"cash", 1200}})},
       {{"card", 2000, -167, -33, -200}, {"cash", 2000, 1000, 200, 1200}}},
      {"a sale that tendered nothing is left out", {sale("s1", "sale", {{"cash", 500}, {"tip", -500}})}, {}},
      {"no sales", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole vectors are compared, so the order by method and then rate is tested along with the
    // amounts.
    EXPECT_EQ(computeEODMethodTaxBandsFromSales(c.sales), c.want);
  }

  // A taxed charge at a rate no line has gets a row of its own; a sale with
  // payments but no band adds none.
  EODTaxBandSale charged;
  charged.ID = "c1";
  charged.SaleType = "sale";
  charged.Subtotal = 1000;
  charged.Total = 1100;
  // The goods carry no tax, so the 19% row expected below can come only from the charge of 100.
  // Goods and charge together make the 1100 paid.
  charged.Lines = {{0, 0, 1000}};
  charged.Charges = {{"service_charge", "", 100, 1900, "net_lines"}};
  charged.Payments = {{"cash", 1100}};
  // Money was paid but there are no lines or charges, so there is no band to share out.
  EODTaxBandSale untaxed;
  untaxed.ID = "u1";
  untaxed.SaleType = "sale";
  untaxed.Payments = {{"cash", 300}};
  auto rows = computeEODMethodTaxBandsFromSales({charged, untaxed});
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const MethodTaxBand& b) { return b.RateBP == 1900; }));
  for (const auto& b : rows) EXPECT_EQ(b.Gross, b.Net + b.Tax);
}

// attachEODBands reads stored sales, so these cases need a database to write them to.
class EODBandsAttach : public reports::reportstest::ReportsTest {};

TEST_F(EODBandsAttach, ADayWinsOverARange) {
  // Two equal sales one day apart, so the gross alone tells how many were counted: 1190 for one,
  // 2380 for both.
  for (auto [id, at] : {std::pair{"s1", "2026-03-13T10:00:00Z"}, {"s2", "2026-03-14T10:00:00Z"}}) {
    auto s = Sale(id, std::string("R-") + id, at, 1190, 190);
    WriteSale(s, {Line(id, 1, "coffee", "Flat White", 1, 1900, 190, 1000, 1190)}, {Pay(id, 1, "cash", 1190)});
  }
  EODReport r;
  r.Day = "2026-03-14";
  // The range covers both sales on purpose; if it were used in place of Day, the gross would
  // double.
  r.From = "2026-03-13";
  r.To = "2026-03-14";
  ASSERT_TRUE(attachEODBands(ctx_, DB(), r));
  ASSERT_EQ(r.TaxBands.size(), 1u);
  EXPECT_EQ(r.TaxBands[0].Gross, 1190) << "the one sale of the day only";
  ASSERT_EQ(r.MethodTaxBands.size(), 1u);
  EXPECT_EQ(r.MethodTaxBands[0], (MethodTaxBand{"cash", 1900, 1000, 190, 1190}));
  // With the day cleared, the same report falls back to its range. Reusing it also shows that the
  // bands are replaced: rows appended to the old ones would leave 1190 in front.
  r.Day.clear();
  ASSERT_TRUE(attachEODBands(ctx_, DB(), r));
  EXPECT_EQ(r.MethodTaxBands[0].Gross, 2380);
}

// A sale voided the day after it was sold: the range download of its own day
// keeps its bands, as that day's net keeps it; the next day's gives them
// back, as its net does; the two days together hold nothing of it.
TEST_F(EODBandsAttach, ASaleVoidedTheNextDayStaysInItsDayAndComesOffTheNext) {
  WriteSale(Sale("s1", "R-s1", "2026-03-13T10:00:00Z", 1190, 190),
            {Line("s1", 1, "coffee", "Flat White", 1, 1900, 190, 1000, 1190)}, {Pay("s1", 1, "cash", 1190)});
  Void("s1", "2026-03-14T10:00:00Z");
  struct Case {
    std::string from, to;
    int64_t gross;
  };
  // The sale counts in full on its own day and in full against the next, so the two days together
  // come to 0.
  const Case cases[] = {{"2026-03-13", "2026-03-13", 1190}, {"2026-03-14", "2026-03-14", -1190},
                        {"2026-03-13", "2026-03-14", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " to " + c.to);
    auto r = reports::ReportsRepo().dateRangeSummary(ctx_, DB(), c.from, c.to);
    ASSERT_TRUE(r) << r.error();
    // The window is set by hand because attachEODBands takes it from the report, and it must be
    // the one the net was summed over.
    r->From = c.from;
    r->To = c.to;
    ASSERT_TRUE(attachEODBands(ctx_, DB(), *r));
    // Sums are compared and not rows, so the two-day case holds whether the bands cancel to zero
    // rows or to none.
    int64_t banded = 0, paid = 0;
    for (const auto& b : r->TaxBands) banded += b.Gross;
    for (const auto& m : r->MethodTaxBands) paid += m.Gross;
    EXPECT_EQ(r->Net, c.gross) << "the range's net";
    EXPECT_EQ(banded, c.gross) << "its bands, as its net";
    EXPECT_EQ(paid, c.gross) << "its methods' bands";
  }
}

}  // namespace
}  // namespace cv::pages::papers
