// The note on late entries: the screen's view of them and the block at the
// end of the Z paper.
#include "internal/pages/papers/eod_late_note.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/pages/papers/eod_paper.h"
#include "internal/pages/papers/paper_fixture_test.h"

namespace cv::pages::papers {
namespace {

using reports::EODLateEntries;
using reports::EODLateTill;

class EODLateNote : public testing::PaperTest {
 protected:
  // English texts, amounts in plain minor units and times as given, so a
  // case shows exactly what the note chose to print.
  lateNoteFormat fmt() const {
    // The wording comes from the English catalogue, so a changed text there must be changed in the
    // expected lines below as well.
    return {.T = [](std::string_view key) { return l10n::T("en", key).str(); },
            .Money = [](int64_t v) { return "$" + std::to_string(v); },
            .DateTime = [](std::string_view at) {
              // Follows the contract of lateNoteFormat::DateTime, where an unreadable time gives
              // an empty string. The "@" shows that a time went through this callback: "T1" prints
              // as "@T1".
              return at.empty() || at == "unreadable" ? std::string() : "@" + std::string(at);
            }};
  }
};

// Expected rows are built with the same footerRow as the real ones, so these tests check which
// label and value were chosen, not how the columns are spaced.
std::string row(std::string_view label, std::string_view value) { return footerRow(label, value); }

TEST_F(EODLateNote, NothingToSayWithoutTills) {
  // The second case has an earliest time but no till: a time alone does not make a note.
  const std::optional<EODLateEntries> cases[] = {std::nullopt, EODLateEntries{.EarliestOrigin = "2026-03-01T09:00:00Z"}};
  for (const auto& late : cases) {
    EXPECT_FALSE(eodLateNoteView(late));
    EXPECT_TRUE(eodLateNoteFooter(late, fmt()).empty());
  }
}

// Each case sends one id down both paths that shorten it, the paper's label and the view's
// ShortID. The two can differ: a named till prints its name, yet still has a short id.
TEST_F(EODLateNote, TillLabels) {
  struct Case {
    std::string name, id, till_name, want_label, want_short;
  } cases[] = {
      {"named till", "till-0001-abcdef", "  Back bar ", "Back bar", "till-000"},
      {"unnamed till shows the id's first 8 characters", "till-0001-abcdef", "", "Other till till-000", "till-000"},
      {"blank name counts as none", "abc", "   ", "Other till abc", "abc"},
      {"an id of 8 is whole", "12345678", "", "Other till 12345678", "12345678"},
      {"multi-byte ids are cut by characters", "ÇÖĞÜŞİçö-rest", "", "Other till ÇÖĞÜŞİçö", "ÇÖĞÜŞİçö"},
      {"empty id", "", "", "Other till", ""},
  };
  // In the multi-byte case the first 8 characters take 16 bytes, so a cut by bytes would stop
  // after "ÇÖĞÜ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lateTillLabel(fmt().T, c.id, c.till_name), c.want_label);
    auto v = eodLateNoteView(EODLateEntries{.Tills = {{.TillID = c.id, .Name = c.till_name, .SalesCount = 1}}});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Tills[0].ShortID, c.want_short);
  }
}

// Each sample till holds one kind of entry, so a flag that is set can be traced to a single till.
TEST_F(EODLateNote, ViewFlagsFollowTheTills) {
  const EODLateTill sales{.TillID = "t1", .SalesCount = 2, .Gross = 1500};
  const EODLateTill refund{.TillID = "t2", .RefundCount = 1, .RefundTotal = 300};
  const EODLateTill cleared_total{.TillID = "t3", .ClearedBasketCount = 2, .ClearedBasketTotal = 700};
  // Differs from t3 in having no total, which is the condition for ClearedAsCount; it still sets
  // HasCleared.
  const EODLateTill cleared_bare{.TillID = "t4", .ClearedBasketCount = 1};
  const EODLateTill drawer{.TillID = "t5", .NoSaleCount = 3, .EarliestOrigin = "2026-03-01T08:00:00+01:00"};
  struct Case {
    std::string name;
    std::vector<EODLateTill> tills;
    bool sales, refunds, cleared, no_sale, per_till, as_count;
  } cases[] = {
      {"sales only", {sales}, true, false, false, false, false, false},
      {"refunds only", {refund}, false, true, false, false, false, false},
      {"cleared with totals stays money", {cleared_total}, false, false, true, false, false, false},
      {"one cleared till without a total turns the column to counts", {cleared_total, cleared_bare}, false, false,
       true, false, false, true},
      {"a till's own earliest time", {sales, drawer}, true, false, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = eodLateNoteView(EODLateEntries{.EarliestOrigin = "2026-03-01T07:00:00Z", .Tills = c.tills});
    ASSERT_TRUE(v);
    // The report-wide time is passed on even when a till has its own, as in the last case. The
    // view only sets HasPerTillEarliest; leaving the report-wide time out is done by the paper
    // form.
    EXPECT_EQ(v->EarliestOrigin, "2026-03-01T07:00:00Z");
    ASSERT_EQ(v->Tills.size(), c.tills.size());
    EXPECT_EQ(v->HasSales, c.sales);
    EXPECT_EQ(v->HasRefunds, c.refunds);
    EXPECT_EQ(v->HasCleared, c.cleared);
    EXPECT_EQ(v->HasNoSale, c.no_sale);
    EXPECT_EQ(v->HasPerTillEarliest, c.per_till);
    EXPECT_EQ(v->ClearedAsCount, c.as_count);
  }
  // Puts the kinds in another order than they were declared, so a view that sorted or grouped its
  // tills would fail the index checks below.
  auto v = eodLateNoteView(EODLateEntries{.Tills = {cleared_bare, sales, refund, drawer}});
  ASSERT_TRUE(v);
  // Kept in the report's order, every kind of entry counted once.
  EXPECT_EQ(v->Tills[0], (eodLateTillView{.ShortID = "t4", .Entries = 1, .ClearedCount = 1}));
  // Compares the whole struct, so fields not named here must still have their defaults, such as an
  // empty Name and a RefundTotal of 0.
  EXPECT_EQ(v->Tills[1], (eodLateTillView{.ShortID = "t1", .Entries = 2, .Gross = 1500, .SalesCount = 2}));
  EXPECT_EQ(v->Tills[2].RefundTotal, 300);
  // The time keeps its +01:00 offset; the view does not convert it to UTC.
  EXPECT_EQ(v->Tills[3].EarliestOrigin, "2026-03-01T08:00:00+01:00");
  // Three drawer opens and nothing else: 0 + 0 + 3 + 0.
  EXPECT_EQ(v->Tills[3].Entries, 3);
}

TEST_F(EODLateNote, PaperBlock) {
  // The fixed opening of every note, starting with the blank line that separates it from the
  // totals. The report-wide earliest time is not part of it, because that row depends on the case.
  const std::vector<std::string> head = {"", "RECORDED LATE FROM OTHER TILLS", "Made before the previous close",
                                         "Already included in the totals above"};
  // In the first case 2 sales, 1 refund, 1 drawer open and 2 cleared baskets add up to 6 entries.
  // In the second, the T1 of "Bar" suppresses T0 for the whole note, so "Patio" shows no time. In
  // the last, the first line has 35 characters and would have 44 with "entrance", over the limit
  // of 42.
  struct Case {
    std::string name;
    EODLateEntries late;
    std::vector<std::string> want;  // after the head
  } cases[] = {
      {"every kind of entry, report-wide earliest time",
       {.EarliestOrigin = "T0",
        .Tills = {{.TillID = "till-0001-xyz",
                   .SalesCount = 2,
                   .Gross = 1500,
                   .RefundCount = 1,
                   .RefundTotal = 300,
                   .NoSaleCount = 1,
                   .ClearedBasketCount = 2,
                   .ClearedBasketTotal = 700}}},
       {row("Earliest made", "@T0"), "Other till till-000", row("  Entries", "6"), row("  Sales (2)", "$1500"),
        row("  Refunds (1)", "-$300"), row("  Cleared baskets (2)", "$700"), row("  Drawer opens", "1")}},
      {"per-till times replace the report-wide one; a till without one shows none",
       {.EarliestOrigin = "T0",
        .Tills = {{.TillID = "a", .Name = "Bar", .SalesCount = 1, .Gross = 100, .EarliestOrigin = "T1"},
                  {.TillID = "b", .Name = "Patio", .SalesCount = 1, .Gross = 200}}},
       {"Bar", row("  Entries", "1"), row("  Sales (1)", "$100"), row("  Earliest made", "@T1"), "Patio",
        row("  Entries", "1"), row("  Sales (1)", "$200")}},
      {"an unreadable earliest time prints no row",
       {.EarliestOrigin = "unreadable", .Tills = {{.TillID = "a", .Name = "Bar", .NoSaleCount = 2}}},
       {"Bar", row("  Entries", "2"), row("  Drawer opens", "2")}},
      {"cleared baskets without a total print the bare count label",
       {.Tills = {{.TillID = "a", .Name = "Bar", .ClearedBasketCount = 3},
                  {.TillID = "b", .Name = "Patio", .ClearedBasketCount = 1, .ClearedBasketTotal = 250}}},
       {"Bar", row("  Entries", "3"), "  Cleared baskets (3)", "Patio", row("  Entries", "1"),
        row("  Cleared baskets (1)", "$250")}},
      {"a long name wraps at 42",
       {.Tills = {{.TillID = "a", .Name = "The till by the window of the north entrance hall", .NoSaleCount = 1}}},
       {"The till by the window of the north", "entrance hall", row("  Entries", "1"), row("  Drawer opens", "1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, since the case's own lines are appended to it.
    auto want = head;
    want.insert(want.end(), c.want.begin(), c.want.end());
    // Compares the complete list, so an extra, missing or misplaced line fails as well as a wrong
    // text.
    EXPECT_EQ(eodLateNoteFooter(c.late, fmt()), want);
  }
}

// Goes through buildEODDoc, with the paper's own formatting in place of fmt(), to check where the
// note lands in the footer and that a real amount comes out right: 300 prints as €3.00.
TEST_F(EODLateNote, ZPaperEndsItsTillBlockWithTheNote) {
  reports::EODReport r;
  r.Day = "2026-03-14";
  r.GeneratedAt = "2026-03-14T21:05:00Z";
  // Two tills give the till block two rows, which the distance checked below counts on.
  r.Tills = {{.TillID = "", .Name = "", .Count = 3, .Revenue = 900}, {.TillID = "t2", .Name = "Bar", .Count = 1, .Revenue = 300}};
  // An earliest time that cannot be read, so the real time formatter has to return an empty string
  // and the row has to be left out.
  r.LateEntries = EODLateEntries{.EarliestOrigin = "not a time",
                                 .Tills = {{.TillID = "t2", .Name = "Bar", .RefundCount = 1, .RefundTotal = 300}}};
  auto doc = buildEODDoc("Corner Shop", "cp858", "capped", 30, r, std::nullopt, {});
  const auto& f = doc.Footer;
  auto title = std::find(f.begin(), f.end(), "RECORDED LATE FROM OTHER TILLS");
  // Both lines must be found before their distance is taken; with an end iterator the difference
  // would mean nothing.
  ASSERT_NE(title, f.end());
  auto by_till = std::find(f.begin(), f.end(), "By till (before refunds)");
  ASSERT_NE(by_till, f.end());
  // Heading, two tills, the blank line, then the note's title.
  EXPECT_EQ(title - by_till, 4);
  // A stored refund is positive; paper always shows it taken off.
  EXPECT_NE(std::find(f.begin(), f.end(), footerRow("  Refunds (1)", "-€3.00")), f.end());
  // Matches by the start of the line because a value would follow the label. A row for a single
  // till is indented by two spaces and would not be counted here.
  EXPECT_EQ(std::count_if(f.begin(), f.end(), [](const std::string& l) { return l.starts_with("Earliest made"); }), 0);

  // The same report without late entries must lose the title, which shows that nothing else in the
  // report brings the note in.
  r.LateEntries.reset();
  auto plain = buildEODDoc("Corner Shop", "cp858", "capped", 30, r, std::nullopt, {});
  EXPECT_EQ(std::find(plain.Footer.begin(), plain.Footer.end(), "RECORDED LATE FROM OTHER TILLS"), plain.Footer.end());
}

}  // namespace
}  // namespace cv::pages::papers
