// The shift X report on screen and on paper, and the close slip, printed to a
// fake network printer and read back with the printing core's test decoder.
#include "internal/pages/shifts/shift_x_report.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/scoped_tz.h"
#include "internal/l10n/currency.h"
#include "internal/pages/papers/eod_paper.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/papers/paper_fixture_test.h"
#include "internal/pages/shifts/shifts_api.h"
#include "internal/pos/shifts.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"
#include "internal/print/paper.h"
#include "internal/print/paper_text.h"
#include "internal/settings/store.h"
#include "internal/tills/registers_repo.h"
#include "tests/support/golden.h"

namespace cv::pages::shifts {
namespace {

using nlohmann::json;
using reports::XReport;

// Two of the shifts tie at 09:00, while the till's own register "front" holds the one opened
// first. A pick that simply took the latest shift would therefore fail the first row, and one that
// kept the first of two equal times would return "s-b" in the last.
TEST(ShiftXReportPick, ChoosesTheShiftAsTheScreenDoes) {
  std::vector<tills::OpenShift> open = {
      {.ShiftID = "s-a", .RegisterID = "front", .OpenedAt = "2026-03-14T08:00:00Z"},
      {.ShiftID = "s-b", .RegisterID = "back", .OpenedAt = "2026-03-14T09:00:00Z"},
      {.ShiftID = "s-c", .RegisterID = "bar", .OpenedAt = "2026-03-14T09:00:00Z"},
  };
  struct Case {
    std::string name, requested, till;
    std::optional<std::string> want;
  } cases[] = {
      {"the till's register beats a later shift", "", "front", "s-a"},
      {"a requested register without a shift finds none", "kitchen", "front", std::nullopt},
      {"the requested register is matched exactly", "Front", "", std::nullopt},
      {"a till register without a shift falls back to the latest", "", "kitchen", "s-c"},
      {"equal opening times: the greater id", "", "", "s-c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pickXShift(open, c.requested, c.till);
    // Both sides are optional ids, so one comparison tells a wrong shift, a missing shift and an
    // unexpected shift apart without reading through an empty result.
    EXPECT_EQ(got ? std::optional(got->ShiftID) : std::nullopt, c.want);
  }
  // With an empty list there is nothing to fall back to, even though no register was asked for.
  EXPECT_FALSE(pickXShift({}, "", ""));
}

TEST(ShiftXReportPick, TimesAndRowSuffixes) {
  // A stored time without a zone is read as UTC, so the clock digits stay. In the next line the
  // offset is worked in: 12:05:09 at +02:00 is 10:05:09 UTC.
  EXPECT_EQ(xISOTime("2026-03-14 10:05:09"), "2026-03-14T10:05:09Z");
  EXPECT_EQ(xISOTime("2026-03-14T12:05:09+02:00"), "2026-03-14T10:05:09Z");
  EXPECT_EQ(xISOTime("yesterday"), "yesterday");

  // 64 characters is the longest id that passes through unchanged. The underscore, the dash and
  // the digit placed in it cover the allowed characters that are not letters.
  std::string id64(64, 'a');
  id64[3] = '_', id64[9] = '-', id64[20] = '7';
  EXPECT_EQ(shiftSlipRowSuffix(id64), id64);
  // Each of these breaks one rule: one character too many, a dot, a space, and no character at
  // all. The expected 17 characters are the "h" and the 16 hex digits.
  for (std::string bad : {std::string(65, 'a'), std::string("s.1"), std::string("a b"), std::string()}) {
    std::string got = shiftSlipRowSuffix(bad);
    EXPECT_EQ(got.size(), 17u) << bad;
    EXPECT_EQ(got[0], 'h') << bad;
    // The search starts at index 1 because the leading "h" is no hex digit itself.
    EXPECT_EQ(got.find_first_not_of("0123456789abcdef", 1), std::string::npos) << got;
  }
  // The SHA-256 of "s.1" begins with these 16 digits.
  EXPECT_EQ(shiftSlipRowSuffix("s.1"), "h672c61e5bc6138ed");
}

// One shared report for the paper tests. GoogleTest builds a new fixture for each test, so a test
// may change x_ freely without disturbing the next.
class ShiftPapers : public testing::PaperTest {
 protected:
  void SetUp() override {
    PaperTest::SetUp();
    x_.Shift.ID = "s1";
    x_.Shift.OpenedAt = "2026-03-14T08:00:00Z";
    x_.RegisterName = "Front";
    x_.CashierName = "Ana";
    x_.GeneratedAt = "2026-03-14T12:00:00Z";
    x_.SalesCount = 2;
    x_.SalesGross = 2500;
    // The figures agree with each other in minor units: 10000 opening plus 2500 cash sales minus
    // 500 taken to the safe gives 12000 expected. A test that changes one of them has to change
    // Expected itself, since nothing here computes it.
    x_.Cash = {.Opening = 10000, .CashSales = 2500, .AdjustmentsTotal = -500,
               .Adjustments = {{.Type = "skim", .Reason = "safe", .Amount = -500, .At = "2026-03-14T10:00:00Z"}},
               .Expected = 12000};
  }
  // Whole lines are compared, so a row with the right words but other padding or another amount
  // does not count as found.
  static bool Has(const std::vector<std::string>& lines, std::string_view want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  }
  XReport x_;
};

// Builds the same report three times with growing content, to show which rows stand at zero and
// which appear once there is something to tell.
TEST_F(ShiftPapers, XReportSaysItIsNoClose) {
  auto doc = buildXReportDoc("", "cp858", x_);
  ASSERT_EQ(doc.Info.size(), 6u);
  EXPECT_EQ(doc.Info[0], "X REPORT");
  EXPECT_EQ(doc.Info[1], "Not a day close. Nothing is closed.");
  EXPECT_EQ(doc.Info[2], papers::footerRow("Register", "Front"));
  EXPECT_EQ(doc.Totals[1].Amount, "-€0.00") << "the refunds row stands without returns";
  EXPECT_TRUE(doc.Payments.empty());
  // The row's label joins the wording for the adjustment's type with the reason typed for it: type
  // "skim" and reason "safe" give "To the safe: safe". The amount keeps its minus sign.
  EXPECT_TRUE(Has(doc.Footer, papers::footerRow("To the safe: safe", "-€5.00")));
  EXPECT_TRUE(Has(doc.Footer, papers::footerRow("Expected", "€120.00")));
  EXPECT_TRUE(Has(doc.Footer, papers::footerRow("Drawer opens", "0")));
  for (const auto& l : doc.Footer) EXPECT_FALSE(l.starts_with("Receipts ")) << "no receipt range without sales";
  for (const auto& l : doc.Footer) EXPECT_FALSE(l.starts_with("Vouchers sold")) << "no voucher row without vouchers";

  // Vouchers sold stand beside the sales, which count them only when spent.
  x_.VouchersIssuedCount = 1;
  // The voucher amount equals the gross sales on purpose: were it added to them, the first total
  // would read €50.00 instead of €25.00.
  x_.VouchersIssued = 2500;
  doc = buildXReportDoc("", "cp858", x_);
  EXPECT_EQ(doc.Totals[0].Amount, "€25.00");
  EXPECT_TRUE(Has(doc.Footer, papers::footerRow("Vouchers sold (1)", "€25.00")));
  // The voucher figures go back to zero so that the document built next differs only by its
  // receipts, tenders, shop name and charset.
  x_.VouchersIssuedCount = 0;
  x_.VouchersIssued = 0;

  x_.FirstReceipt = "R-1";
  x_.LastReceipt = "R-2";
  // One tender carries a message key as its name and the other a plain name. The first must come
  // out translated, the second as it stands, because "Twint" is no key of the till's own words.
  x_.Methods = {{.MethodID = "cash", .Name = "payment_method.cash", .Net = 2500},
                {.MethodID = "twint", .Name = "Twint", .Net = 100}};
  doc = buildXReportDoc("Shop", "ascii", x_);
  ASSERT_EQ(doc.Payments.size(), 2u);
  EXPECT_EQ(doc.Payments[0].Label, "Cash");
  EXPECT_EQ(doc.Payments[1].Label, "Twint");
  EXPECT_EQ(doc.Payments[0].Amount, "EUR 25.00") << "ascii cannot print the euro sign";
  // The receipt range closes the footer, so a row added after it would fail here.
  EXPECT_EQ(doc.Footer.back(), "Receipts R-1 - R-2");
}

// Runs the count block through a surplus with a skim, a shortage and an exact count. The variance
// texts are written out by hand to fix the signs: 13000 counted against 12000 expected is
// "+€10.00", 11750 is "-€2.50", and zero has no sign.
TEST_F(ShiftPapers, CloseSlipCountBlock) {
  struct Case {
    std::string name;
    int64_t counted, expected, skim;
    bool reprint;
    std::string variance;
  } cases[] = {
      {"skim to the safe", 13000, 12000, 3000, false, "+€10.00"},
      {"short without a skim", 11750, 12000, 0, true, "-€2.50"},
      {"exact", 12000, 12000, 0, false, "€0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The slip takes its own copy of the report. Setting the closing time below therefore leaves
    // x_ as the report of an open shift.
    reports::ShiftCloseSlip slip{.X = x_,
                                 .Expected = c.expected,
                                 .Counted = c.counted,
                                 .Variance = c.counted - c.expected,
                                 .Skim = c.skim,
                                 .NewFloat = c.counted - c.skim};
    slip.X.Shift.ClosedAt = "2026-03-14T18:00:00Z";
    auto doc = buildShiftSlipDoc("", "cp858", c.reprint, slip);
    EXPECT_EQ(doc.Info[0], "SHIFT CLOSE");
    // A reprint adds one line at the end of the heading block, so it is the seventh, at index 6.
    EXPECT_EQ(doc.Info.size(), c.reprint ? 7u : 6u);
    if (c.reprint) {
      EXPECT_TRUE(doc.Info[6].starts_with("Reprinted ")) << doc.Info[6];
    }
    auto close = std::find(doc.Footer.begin(), doc.Footer.end(), "Drawer count at close");
    ASSERT_NE(close, doc.Footer.end());
    // An empty line sets the heading off from the figures above. The index reaches one element
    // back, so the heading must not be the first footer line.
    EXPECT_EQ(close[-1], "");
    // The block runs to the end of the footer, and the comparison below is for equality. An extra
    // row, a missing row or another order fails as well as a wrong amount.
    std::vector<std::string> block(close + 1, doc.Footer.end());
    std::vector<std::string> want{papers::footerRow("Expected", l10n::FormatMoneyPrint(c.expected, "en", "cp858")),
                                  papers::footerRow("Counted", l10n::FormatMoneyPrint(c.counted, "en", "cp858")),
                                  papers::footerRow("Variance", c.variance)};
    // The amount is fixed text for the one case with a skim, 3000 minor units. A further case with
    // another skim needs its own text here. Without a skim the row is left out rather than printed
    // as zero.
    if (c.skim > 0) want.push_back(papers::footerRow("To the safe", "-€30.00"));
    want.push_back(papers::footerRow("New float", l10n::FormatMoneyPrint(c.counted - c.skim, "en", "cp858")));
    EXPECT_EQ(block, want);
  }
}

// A sale that took money for vouchers alone is one of the sales the X
// report and the close slip count, and the count says so.
TEST_F(ShiftPapers, TheSalesCountSaysWhenSomeSoldVouchersOnly) {
  // The voucher-only sale is among the twelve, not added to them: the label must say 12, not 13.
  x_.SalesCount = 12;
  x_.SalesVoucherOnly = 1;
  reports::ShiftCloseSlip slip{.X = x_, .Expected = 12000, .Counted = 12000, .NewFloat = 12000};
  slip.X.Shift.ClosedAt = "2026-03-14T18:00:00Z";
  for (const auto& doc : {buildXReportDoc("", "cp858", x_), buildShiftSlipDoc("", "cp858", false, slip)}) {
    EXPECT_EQ(doc.Totals[0].Label, "Sales (12, 1 voucher-only)");
    // The label is checked on the rendered paper too, since a longer label could be right in the
    // document and still push its amount onto another row.
    const std::string paper = print::RenderText(doc);
    EXPECT_NE(paper.find(papers::footerRow("Sales (12, 1 voucher-only)", "€25.00")), std::string::npos) << paper;
  }
  x_.SalesVoucherOnly = 0;
  EXPECT_EQ(buildXReportDoc("", "cp858", x_).Totals[0].Label, "Sales (12)") << "none among them: the plain count";
}

// The X report and the close slip as printed: every amount and count ends
// at the paper's edge (a line with money short of 42 columns is a row whose
// amount stops early), as the golden texts show.
TEST_F(ShiftPapers, EveryAmountEndsAtTheEdge) {
  // Pins the time zone for the length of this test, so the golden texts do not depend on the zone
  // of the machine that runs it.
  dbtest::ScopedTZ tz("Europe/Berlin");
  x_.FirstReceipt = "R-1";
  x_.LastReceipt = "R-2";
  // The figures from here on are set above zero so that rows for returns, tax, voids, cleared
  // baskets and tips have amounts to align.
  x_.ReturnsCount = 1;
  x_.ReturnsTotal = 350;
  x_.Tax = 399;
  x_.Net = 2150;
  x_.VoidsCount = 1;
  x_.VoidsTotal = 990;
  x_.ClearedBasketsCount = 2;
  x_.ClearedBasketsTotal = 1475;
  x_.NoSale = 3;
  x_.Cash.TipsHeldOut = 150;
  x_.Methods = {{.MethodID = "cash", .Name = "payment_method.cash", .Net = 2500}};
  // The slip's figures follow from one another: 11750 counted minus 12000 expected is -250, and
  // 11750 minus the skim of 5000 leaves a float of 6750.
  reports::ShiftCloseSlip slip{.X = x_, .Expected = 12000, .Counted = 11750, .Variance = -250, .Skim = 5000,
                               .NewFloat = 6750};
  slip.X.Shift.ClosedAt = "2026-03-14T18:00:00Z";
  const std::pair<std::string, print::ReceiptDoc> papers[] = {
      {"x_report.txt", buildXReportDoc("Corner Shop", "cp858", x_)},
      {"close_slip.txt", buildShiftSlipDoc("Corner Shop", "cp858", false, slip)},
  };
  for (const auto& [name, doc] : papers) {
    SCOPED_TRACE(name);
    std::string text = print::RenderText(doc);
    for (std::string_view line : Split(text, '\n')) {
      // Lines without a euro sign, such as headings and plain counts, are skipped here. Their
      // layout is held by the golden comparison alone.
      if (line.find("€") == std::string_view::npos) continue;
      // Width is measured in columns, not bytes: the euro sign takes three bytes in UTF-8 but one
      // column, so size() would come out too large.
      EXPECT_EQ(print::DisplayWidth(line), 42) << line;
    }
    testsupport::ExpectGolden(text, "internal/pages/shifts/testdata/" + name);
  }
}

// The cash a shift gave back for earlier shifts' sales it voided, on the X
// report and the close slip in each of the shop's languages: the whole label
// is on the paper, wrapped over as many rows as it needs, and no row is
// wider than the paper.
TEST_F(ShiftPapers, TheCashGivenBackForEarlierSalesFitsThePaperInEveryLanguage) {
  // An amount over a million leaves less of the row for the label, which puts the wrapping to the
  // test.
  x_.Cash.VoidsHandedBack = 123456789;
  // 10000 + 2500 - 500 - 123456789 gives -123444789, so the expected cash is negative and its
  // minus sign has to fit on the paper too.
  x_.Cash.Expected = 10000 + 2500 - 500 - 123456789;
  reports::ShiftCloseSlip slip{.X = x_, .Expected = x_.Cash.Expected, .Counted = 0, .NewFloat = 0};
  slip.X.Shift.ClosedAt = "2026-03-14T18:00:00Z";
  for (const char* locale : {"en", "ar", "fa", "tr"}) {
    SCOPED_TRACE(locale);
    // The document builders take no locale argument, so the language has to be switched before
    // they are called.
    InLocale(locale);
    const std::string label = l10n::T(locale, "shifts.x_report.voids_handed_back").str();
    // The documents use UTF-8 because code page 858 has no Arabic letters, which the Arabic and
    // Persian labels need.
    for (const auto& doc : {buildXReportDoc("", "utf-8", x_), buildShiftSlipDoc("", "utf-8", false, slip)}) {
      const std::string text = print::RenderText(doc);
      for (std::string_view line : Split(text, '\n')) EXPECT_LE(print::DisplayWidth(line), 42) << line;
      // A wrapped label is broken over several rows, so it is looked for in the flattened text and
      // not line by line.
      EXPECT_NE(Flat(text).find(label), std::string::npos) << text;
    }
  }
}

// Drives the routes over HTTP against a test database and a fake printer. Shifts are opened and
// closed directly through the pos functions, so that these tests depend on the report routes
// alone.
class ShiftXRoutes : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The currency is a setting of the whole process, not of the fixture, which is why TearDown
    // sets it again for the tests that follow.
    l10n::InitCurrency("EUR");
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    // The printer must listen before SetPrinter runs, because that hands over the address it
    // listens on.
    printer_.Listen();
    SetPrinter("network");
    front_ = *tills::RegistersRepo().CreateRegister(ctx_, fx_->db(), "Front", "");
    // The settings store is put into deps_ before the routes are registered, and the routes are
    // registered before the server starts.
    registerShiftXReport(router_, deps_);
    Serve();
  }
  void TearDown() override {
    l10n::InitCurrency("GBP");
    PagesTest::TearDown();
  }
  void SetPrinter(std::string_view mode) { PagesTest::SetPrinter(mode, printer_.addr()); }
  std::string Open(const std::string& reg, int64_t cash) {
    auto s = pos::OpenShift(ctx_, fx_->db(), "", reg, cashier_, money::Money::FromMinor(cash));
    EXPECT_TRUE(s);
    // On failure the id is empty, so the test goes on to a reported failure instead of reading a
    // result that is not there.
    return s ? s->ShiftID : "";
  }
  void Close(const std::string& id, int64_t counted, int64_t skim) {
    pos::CloseShiftInput in{.ShiftID = id, .ClosingCash = money::Money::FromMinor(counted),
                            .Skim = money::Money::FromMinor(skim), .ApproverID = manager_};
    // ASSERT_TRUE returns from this helper only. The calling test carries on, though it is marked
    // as failed.
    ASSERT_TRUE(pos::CloseShift(ctx_, fx_->db(), in));
  }
  // The Accept header is what chooses between the two kinds of answer: with json_answer the route
  // replies as to a program, without it as to the page.
  http::testing::CurlResult Post(const std::string& path, const std::string& token,
                                 std::vector<std::pair<std::string, std::string>> fields, bool json_answer) {
    std::vector<std::string> headers{"Origin: " + Origin()};
    if (json_answer) headers.push_back("Accept: application/json");
    return PostForm(path, token, fields, headers);
  }
  // The text lines of the last document the printer received.
  std::vector<std::string> Printed() {
    // Wait for the printer before calling this: the bytes reach it over a connection of their own,
    // apart from the HTTP answer.
    auto conns = printer_.Conns();
    if (conns.empty()) return {};
    auto paper = print::paper::DecodeDoc(conns.back().bytes, "cp858");
    EXPECT_TRUE(paper) << paper.error();
    std::vector<std::string> out;
    // A document that does not decode has already been reported above. The loop then runs over an
    // empty list, so the caller gets no lines.
    for (const auto& l : paper ? paper->lines : std::vector<print::paper::PaperLine>{}) out.push_back(l.text);
    return out;
  }

  print::FakePrinter printer_;
  std::string front_;
};

TEST_F(ShiftXRoutes, PrintsTheXReportOfAnOpenShiftOnly) {
  std::string id = Open(front_, 10000);
  auto res = Post("/api/shifts/" + id + "/x-report/print", manager_token_, {}, true);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::parse(res.body)["data"], json({{"printed", true}, {"shift_id", id}}));
  // The first argument is the number of print jobs to wait for; this is the first one of the test.
  ASSERT_TRUE(printer_.WaitFor(1, true));
  auto lines = Printed();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "X REPORT"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), papers::footerRow("Expected", "€100.00")), lines.end());
  auto rows = AuditRows("x_report_printed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);

  // A cashier gets the step-up: refused as JSON, a prompt for the page, and
  // printed with a manager's PIN under both names.
  EXPECT_EQ(Post("/api/shifts/" + id + "/x-report/print", cashier_token_, {}, true).status, 403);
  auto prompt = Post("/api/shifts/" + id + "/x-report/print", cashier_token_, {}, false);
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("Print the X report (sales and cash so far) for"), std::string::npos) << prompt.body;
  auto approved = Post("/api/shifts/" + id + "/x-report/print", cashier_token_, {{"override_pin", "2222"}}, false);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_NE(approved.body.find("x-report-print-ok"), std::string::npos);
  rows = AuditRows("x_report_printed");
  ASSERT_EQ(rows.size(), 2u);
  // The rows are counted rather than read by position, so the test does not depend on their order.
  // Just the approved print names the cashier as blocked, beside the manager who acted.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [&](const audit::AuditEntry& e) {
                            return e.ActorID == manager_ && e.BlockedActorID == cashier_;
                          }),
            1);

  // The requests below carry a cashier's token and no PIN. Answers of 404 and 400 instead of 403
  // show that these checks come before the step-up. An id of 129 characters is one over
  // kShiftIDMax.
  struct Refusal {
    std::string name, path;
    int status;
    std::string code;
  } refusals[] = {
      {"unknown shift", "/api/shifts/nope/x-report/print", 404, "no_open_shift"},
      {"id too long", "/api/shifts/" + std::string(129, 'a') + "/x-report/print", 400, "invalid_request"},
      {"close slip of an open shift, before any PIN", "/api/shifts/" + id + "/close-slip/print", 404,
       "shift_not_closed"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.path, cashier_token_, {}, true);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"]["code"], c.code);
  }
  Close(id, 10000, 0);
  // The same shift and the same manager as in the first print: what changed is that the shift is
  // closed, and its X report can no longer be printed.
  EXPECT_EQ(Post("/api/shifts/" + id + "/x-report/print", manager_token_, {}, true).status, 404);

  // A printer switched off prints and audits nothing.
  std::string next = Open(front_, 0);
  SetPrinter("off");
  auto off = Post("/api/shifts/" + next + "/x-report/print", manager_token_, {}, true);
  EXPECT_EQ(off.status, 502);
  EXPECT_EQ(json::parse(off.body)["error"]["code"], "print_failed");
  // Still the two rows from before, so the failed print left none.
  EXPECT_EQ(AuditRows("x_report_printed").size(), 2u);
}

// Nothing was sold, so 10000 is expected and 13000 counted gives a variance of +3000. The skim of
// 3000 brings the new float back to 10000. Just the exact value "1" makes a reprint; "true" and "
// 1" print a first slip.
TEST_F(ShiftXRoutes, PrintsAndReprintsTheCloseSlip) {
  std::string id = Open(front_, 10000);
  Close(id, 13000, 3000);
  struct Case {
    std::string reprint;
    bool is_reprint;
  } cases[] = {{"", false}, {"1", true}, {"true", false}, {" 1", false}};
  size_t n = 0;
  long reprints = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("reprint=" + c.reprint);
    std::vector<std::pair<std::string, std::string>> fields;
    // An empty value means the field is not sent at all, which is how a first print arrives.
    if (!c.reprint.empty()) fields.push_back({"reprint", c.reprint});
    auto res = Post("/api/shifts/" + id + "/close-slip/print", manager_token_, fields, true);
    ASSERT_EQ(res.status, 200) << res.body;
    // n goes up with each print, so the wait is for this job and Printed() does not read the one
    // before it.
    ASSERT_TRUE(printer_.WaitFor(++n, true));
    auto lines = Printed();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SHIFT CLOSE"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), papers::footerRow("To the safe", "-€30.00")), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), papers::footerRow("Variance", "+€30.00")), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), papers::footerRow("New float", "€100.00")), lines.end());
    bool reprinted = std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Reprinted "); });
    EXPECT_EQ(reprinted, c.is_reprint);
    reprints += c.is_reprint;
    auto rows = AuditRows("shift_slip_printed");
    EXPECT_EQ(rows.size(), n);
    // The audit data holds the flag as the text "true", not as a JSON boolean. A row without the
    // flag reads as empty text and is not counted.
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const audit::AuditEntry& e) { return json::parse(e.DataJSON).value("reprint", "") == "true"; }),
              reprints);
  }
  // The reprint's step-up answers into the history row's own message area.
  auto prompt = Post("/api/shifts/" + id + "/close-slip/print", cashier_token_, {{"reprint", "1"}}, false);
  // The expected target is built with shiftSlipRowSuffix, so the prompt and the history row must
  // derive the element id from the shift id in the same way.
  EXPECT_NE(prompt.body.find("#shift-slip-print-msg-" + shiftSlipRowSuffix(id)), std::string::npos) << prompt.body;
}

TEST_F(ShiftXRoutes, ShowsTheReportOnScreenAndAsJSON) {
  std::string id = Open(front_, 10000);
  auto j = Post("/shifts/x-report", manager_token_, {}, true);
  ASSERT_EQ(j.status, 200) << j.body;
  auto data = json::parse(j.body)["data"];
  EXPECT_EQ(data["shift_id"], id);
  EXPECT_EQ(data["register_name"], "Front");
  // Empty lists must arrive as [] and not as null or a missing member, so that a program can loop
  // over them unchecked.
  EXPECT_EQ(data["tenders"], json::array());
  EXPECT_EQ(data["cash"]["adjustments"], json::array());
  EXPECT_EQ(data["no_sale"]["operators"], json::array());
  EXPECT_EQ(data["cash"]["expected_minor"], 10000);

  auto html = Post("/shifts/x-report", manager_token_, {{"register", front_}}, false);
  ASSERT_EQ(html.status, 200) << html.body;
  EXPECT_NE(html.body.find("hx-post=\"/api/shifts/" + id + "/x-report/print\""), std::string::npos) << html.body;
  EXPECT_NE(html.body.find("No payments yet"), std::string::npos);

  // The prompt carries the register, so the approved request reads the same one.
  auto prompt = Post("/shifts/x-report", cashier_token_, {}, false);
  // The request named no register. The one in the prompt is that of the shift picked for it.
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("value=\"" + front_ + "\""), std::string::npos) << prompt.body;
  EXPECT_EQ(Post("/shifts/x-report", cashier_token_, {{"override_pin", "2222"}}, true).status, 200);

  // The new register has no shift while "Front" still has one open. The 404 shows that asking for
  // a register does not fall back to another.
  std::string back = *tills::RegistersRepo().CreateRegister(ctx_, fx_->db(), "Back", "");
  struct Case {
    std::string name, reg;
    int status;
  } cases[] = {
      {"register with no open shift", back, 404},
      {"register of 128 bytes", std::string(128, 'r'), 404},
      {"register of 129 bytes", std::string(129, 'r'), 400},
  };
  // At 128 bytes the register is well formed but unknown, hence 404. One byte more is refused for
  // its length, hence 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post("/shifts/x-report", manager_token_, {{"register", c.reg}}, true).status, c.status);
  }
}

}  // namespace
}  // namespace cv::pages::shifts
