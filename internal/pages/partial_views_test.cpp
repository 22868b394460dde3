/*
 * Renders the journal fragment with the embedded catalogue and checks the HTML by searching for
 * pieces of it. The same fragment serves the sale screen's plain list and the journal screen with
 * filters and links, and the data alone decides which one comes out. A further test compares the
 * two ways of building the view byte by byte. Each test starts with English as default and an
 * empty template cache.
 */
#include "internal/config/embedded_catalogue_test.h"
#include "internal/pages/partial_views.h"

#include <gtest/gtest.h>

#include "internal/config/i18n.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/translate.h"
#include "internal/pages/journal_view_data.h"

namespace cv::pages {
namespace {

// Language tables and the template cache are global to the process, so they are set up before and
// cleared after each test.
class PartialViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = config::testing::EmbeddedCatalogue();
    // Stops the setup before the catalogue is dereferenced below.
    ASSERT_TRUE(cat);
    l10n::InitI18n(*cat, "en");
    // Drops sets parsed by an earlier test, so that each test parses its own.
    render::ResetTemplateCacheForTest();
  }
  void TearDown() override {
    render::ResetTemplateCacheForTest();
    l10n::ResetI18nForTest();
  }
};

// The journal fragment of the data, as its two callers execute it.
std::string RenderJournal(JournalViewData data) {
  // Failures are reported with EXPECT and answered with an empty string, because an ASSERT cannot
  // be used in a function that returns a value.
  auto view = NewJournalView(render::FuncsFor("en"));
  EXPECT_TRUE(view) << view.error().message();
  if (!view) return {};
  auto html = view->Tpl.ExecuteToString("journal", tmpl::Value(std::move(data)));
  EXPECT_TRUE(html) << html.error().message();
  return html ? *html : std::string();
}
bool Has(const std::string& html, std::string_view part) { return html.find(part) != std::string::npos; }

// The third row has no tender type and names a till that is on no list, to exercise the "unknown"
// texts.
const std::vector<sales::SaleJournalEntry> kRows = {
    // An order number of its own; a receipt number that needs escaping in a
    // link; a sale whose read model fell back to the receipt number.
    {.ReceiptNo = "R-1", .DisplayNo = "A12", .Total = 450, .TenderType = "cash", .SyncStatus = "synced",
     .CreatedAt = "2024-05-01T10:00:00Z"},
    {.ReceiptNo = "R/2?x", .DisplayNo = "R/2?x", .Total = 100, .TenderType = "split", .SyncStatus = "queued",
     .CreatedAt = "2024-05-01T10:05:00Z", .TillID = "t2", .TillName = "Bar"},
    {.ReceiptNo = "R-3", .DisplayNo = "R-3", .Total = 90, .TenderType = "", .TillID = "gone"},
};

// Leaves every filter field at its default, which must give the bare list, and sets only the
// out-of-band flag both ways.
TEST_F(PartialViewsTest, JournalTheSaleScreensListIsRowsOnlyAndSwapsOutOfBandWhenAsked) {
  for (bool oob : {false, true}) {
    SCOPED_TRACE(oob);
    std::string html = RenderJournal({.Entries = kRows, .OOB = oob});
    EXPECT_TRUE(Has(html, "id=\"journal\""));
    // Compares with the flag itself, so the attribute must be present when asked for and absent
    // otherwise.
    EXPECT_EQ(Has(html, "hx-swap-oob=\"true\""), oob);
    EXPECT_FALSE(Has(html, "journal-filter")) << "the filters belong to the journal screen";
    EXPECT_TRUE(Has(html, "data-receipt-no=\"R-1\""));
    // The "split" tender and the row with an empty tender type must each show their translated
    // text.
    EXPECT_TRUE(Has(html, l10n::T("en", "journal.tender.split").str()));
    EXPECT_TRUE(Has(html, l10n::T("en", "journal.tender.unknown").str()));
  }
}

// The sale screen's list names a refund as one and shows its money going
// out; a sale beside it reads as a sale.
TEST_F(PartialViewsTest, JournalTheSaleScreensListSaysARefundIsOne) {
  // Both entries carry the same positive total of 333, so the minus sign can only come from the
  // sale type.
  std::string html = RenderJournal({.Entries = {{.ReceiptNo = "1-000000022", .Total = 333, .TenderType = "cash",
                                                 .SaleType = "return"},
                                                {.ReceiptNo = "1-000000021", .Total = 333, .TenderType = "cash",
                                                 .SaleType = "sale"}}});
  const std::string refund = l10n::T("en", "journal.kind.return").str();
  // Cuts out one row, from its receipt attribute to the end of its list item, so a text in the
  // other row cannot satisfy a check. A receipt that is not found gives an empty string.
  auto row = [&](std::string_view receipt) {
    size_t at = html.find(std::string("data-receipt-no=\"") + std::string(receipt) + "\"");
    return at == std::string::npos ? std::string() : html.substr(at, html.find("</li>", at) - at);
  };
  EXPECT_TRUE(Has(row("1-000000022"), refund)) << html;
  // The sign searched for is the typographic minus, not an ASCII hyphen.
  EXPECT_TRUE(Has(row("1-000000022"), "−£3.33")) << html;
  EXPECT_FALSE(Has(row("1-000000021"), refund)) << html;
  // The angle brackets pin the whole cell text, so a sign before the amount would fail. It also
  // proves the row was found, which the negative check above cannot do alone.
  EXPECT_TRUE(Has(row("1-000000021"), ">£3.33<")) << html;
}

// The panel beside a new receipt is drawn over the locale's shared table:
// the same bytes as over a copy of it, in each locale, swapped or not.
TEST_F(PartialViewsTest, JournalOverTheSharedTableIsTheJournalOverACopy) {
  // Takes in two right-to-left languages beside English, since the functions differ by locale.
  for (const std::string locale : {"en", "ar", "fa"}) {
    for (bool oob : {false, true}) {
      SCOPED_TRACE(locale + (oob ? ", out of band" : ""));
      auto copied = NewJournalView(render::FuncsFor(locale));
      auto shared = NewLocaleJournalView(locale);
      ASSERT_TRUE(copied && shared);
      // Each side gets its own freshly made data with equal content, so any difference in the
      // output comes from the view.
      auto a = copied->Tpl.ExecuteToString("journal", tmpl::Value(JournalViewData{.Entries = kRows, .OOB = oob}));
      auto b = shared->Tpl.ExecuteToString("journal", tmpl::Value(JournalViewData{.Entries = kRows, .OOB = oob}));
      ASSERT_TRUE(a && b);
      EXPECT_EQ(*b, *a);
      // Equal outputs could both be empty; finding a known row rules that out.
      EXPECT_TRUE(Has(*b, "data-receipt-no=\"R/2?x\""));
    }
  }
}

TEST_F(PartialViewsTest, JournalTheJournalScreenShowsFiltersTillsAndLinks) {
  // The second till has no name and is also the selected one, so a single option shows both the
  // fallback to the id and the selection.
  JournalViewData data{.Entries = kRows,
                       .ShowFilters = true,
                       .Tills = {{.ID = "t2", .Name = "Bar", .LastSeenAt = "2024-05-01T09:00:00Z"}, {.ID = "t3"}},
                       .SelectedTill = "t3",
                       .Day = "2024-05-01",
                       .Search = "R-",
                       .Truncated = true};
  // The data is passed by value, so the original stays usable for the second rendering below.
  std::string html = RenderJournal(data);
  EXPECT_TRUE(Has(html, "href=\"/journal/R-1\""));
  EXPECT_TRUE(Has(html, "href=\"/journal/R%2F2%3Fx\"")) << "the receipt number stays one path segment";
  EXPECT_TRUE(Has(html, "<td dir=\"ltr\">A12</td>"));
  // R-3 has a display number equal to its receipt number, which must not be shown as an order
  // number; A12 above differs and is shown.
  EXPECT_FALSE(Has(html, "<td dir=\"ltr\">R-3</td>")) << "the receipt number is no order number";
  EXPECT_TRUE(Has(html, "<option value=\"t2\">Bar</option>"));
  EXPECT_TRUE(Has(html, "<option value=\"t3\" selected>t3</option>")) << "an unnamed till shows its id";
  EXPECT_TRUE(Has(html, "value=\"2024-05-01\""));
  EXPECT_TRUE(Has(html, "value=\"R-\""));
  EXPECT_TRUE(Has(html, "data-testid=\"journal-truncated\""));
  EXPECT_TRUE(Has(html, l10n::T("en", "journal.till_unknown").str())) << "a till no longer listed";
  EXPECT_FALSE(Has(html, "data-testid=\"journal-replica-note\""));

  // The replica note is checked with both flags set together. Clearing Truncated in the same step
  // shows that its notice goes away again.
  data.IsReplica = true;
  data.ExplicitCrossTillOnReplica = true;
  data.Truncated = false;
  html = RenderJournal(data);
  EXPECT_TRUE(Has(html, "data-testid=\"journal-replica-note\""));
  EXPECT_FALSE(Has(html, "data-testid=\"journal-truncated\""));
}

}  // namespace
}  // namespace cv::pages
