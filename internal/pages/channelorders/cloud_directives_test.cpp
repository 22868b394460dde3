// The directives the cloud sends about online orders, called as the sync
// agent calls them, against a real migrated database: what is recorded,
// logged, published and announced to the other tills.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pages/fake_deps_parts_test.h"
#include "internal/dbtest/log_capture.h"
#include "internal/l10n/currency.h"
#include "internal/pages/channelorders/cloud_directives.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/payments/payments_testing.h"

namespace cv::pages::channelorders {
namespace {

namespace co = ::cv::channelorders;

// Calls the directive functions directly, without a server, and records their two outward effects:
// events on a scripted payment bus and the table names announced to the other tills.
class ChannelDirectiveTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The active currency outlives a single test, so the earlier one is remembered here and put
    // back in TearDown; otherwise later tests in the same run would work in GBP.
    previous_currency_ = l10n::ActiveCurrency().Code;
    l10n::InitCurrency("GBP");
    sale_services_.PaymentBus = bus_;
    ::cv::pages::testing::FakeLinksOf(deps_).announce = [this](std::span<const std::string> tables) {
      // Names are appended and never cleared, so the size of nudges_ shows whether a repeated
      // delivery announced anything again.
      nudges_.insert(nudges_.end(), tables.begin(), tables.end());
    };
    // A single mug in stock at the main store: an order for two takes it to -1, which the first
    // test relies on for its warning.
    Exec("INSERT INTO items (id, sku, name, base_price) VALUES ('mug', 'MUG', 'Mug', 800)");
    Exec("INSERT INTO inventory (id, item_id, variant_id, location_id, quantity) VALUES "
         "('inv-1', 'mug', NULL, 'loc_main', 1)");
  }
  void TearDown() override {
    l10n::InitCurrency(previous_currency_);
    PagesTest::TearDown();
  }
  void Exec(std::string_view sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }

  // The external id is fixed, so two calls with different numbers are two revisions of one order;
  // a test that wants another order changes ExternalOrderID. The actor, the currency flag and the
  // location are left unset because the function under test decides them. The total is that of two
  // mugs, 2 x 800 = 1600.
  static co::ChannelOrderInput Revision(int64_t revision, std::vector<co::ChannelOrderLineInput> lines,
                                        std::string_view currency = "GBP") {
    return {.DirectiveID = "dir-" + std::to_string(revision),
            .ConnectionID = "6f1c2b9e-0000-4000-8000-000000000001",
            .PluginKey = "webshop",
            .ExternalOrderID = "1001",
            .Revision = revision,
            .OrderNumber = "#1001",
            .PlacedAt = "2026-05-04T08:00:00Z",
            .Currency = std::string(currency),
            .Status = "new",
            .Total = 1600,
            .Lines = std::move(lines)};
  }
  // The refunded and restocked quantities describe the line as it stands in that revision, next to
  // the full quantity ordered.
  static co::ChannelOrderLineInput Line(std::string_view id, std::string_view sku, int64_t qty,
                                        int64_t refunded = 0, int64_t restocked = 0) {
    return {.LineID = std::string(id),
            .SKU = std::string(sku),
            .Name = "Line " + std::string(id),
            .Qty = qty,
            .UnitPrice = 800,
            .RefundedQuantity = refunded,
            .RestockedQuantity = restocked};
  }
  // Keeps the stock events in the order they were published and leaves out whatever else went over
  // the bus.
  std::vector<nlohmann::json> StockEvents() const {
    std::vector<nlohmann::json> out;
    for (const auto& c : bus_->Calls()) {
      if (c.event == "stock.adjusted") out.push_back(nlohmann::json::parse(c.payload));
    }
    return out;
  }

  std::shared_ptr<payments::testing::ScriptedBus> bus_ = std::make_shared<payments::testing::ScriptedBus>();
  std::vector<std::string> nudges_;
  std::string previous_currency_;
};

TEST_F(ChannelDirectiveTest, ARevisionIsRecordedOnceWithItsEventsAndTheNudge) {
  dbtest::LogCapture log;
  // L1 matches the mug and moves stock; the SKU of L2 matches nothing, so that line is recorded
  // with a warning and gives no event. That is why two lines lead to one event.
  auto first =
      cloudApplyChannelOrder(ctx_, deps_, sale_services_, Revision(1, {Line("L1", "MUG", 2), Line("L2", "NOPE", 1)}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "channel order #1001 recorded (revision 1)");
  auto events = StockEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("item_id", ""), "mug");
  EXPECT_EQ(events[0].value("reason", ""), "sale");
  EXPECT_DOUBLE_EQ(events[0].value("delta_qty", 0.0), -2);
  EXPECT_EQ(events[0].value("location", ""), "loc_main") << "the mug is stocked at the main store";
  EXPECT_EQ(nudges_, std::vector<std::string>{"stock"});
  EXPECT_EQ(log.Matching("line L2 matches no item here").size(), 1u);
  EXPECT_EQ(log.Matching("stock for MUG is now negative (-1)").size(), 1u);
  EXPECT_TRUE(log.Matching("currency").empty()) << "the order is in the shop's currency";

  // The same revision again: nothing moves, nothing is told.
  auto again = cloudApplyChannelOrder(ctx_, deps_, sale_services_, Revision(1, {Line("L1", "MUG", 2)}));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "channel order #1001 revision 1 already applied");
  EXPECT_EQ(StockEvents().size(), 1u);
  EXPECT_EQ(nudges_.size(), 1u);

  // A later revision returns one mug to the shelf.
  auto refund = cloudApplyChannelOrder(ctx_, deps_, sale_services_,
                                       Revision(2, {Line("L1", "MUG", 2, 1, 1), Line("L2", "NOPE", 1)}));
  ASSERT_TRUE(refund) << refund.error();
  events = StockEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].value("reason", ""), "refund");
  EXPECT_DOUBLE_EQ(events[1].value("delta_qty", 0.0), 1);
  // Revision 1 arrives late, after revision 2. It counts as already applied and must not undo the
  // refund.
  auto older = cloudApplyChannelOrder(ctx_, deps_, sale_services_, Revision(1, {Line("L1", "MUG", 2)}));
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, "channel order #1001 revision 1 already applied") << "an older revision after a newer one";
  EXPECT_EQ(StockEvents().size(), 2u);
}

TEST_F(ChannelDirectiveTest, CurrencyAndTheFallbackLocationAreDecidedHere) {
  dbtest::LogCapture log;
  // Unstocked items fall back to the active location whose name sorts
  // first: "Back Store", then "Main Store" once the back store is retired.
  Exec("INSERT INTO items (id, sku, name, base_price) VALUES ('cup', 'CUP', 'Cup', 500), ('jug', 'JUG', 'Jug', 900)");
  // The shop runs in GBP, so an order in EUR has to be flagged. The flag is read back from the
  // stored order as well, not just from the log.
  auto in = Revision(1, {Line("L1", "CUP", 1)}, "EUR");
  ASSERT_TRUE(cloudApplyChannelOrder(ctx_, deps_, sale_services_, in));
  EXPECT_EQ(log.Matching("channel order #1001 (webshop): currency EUR differs from the shop currency").size(), 1u);
  auto listed = co::ChannelOrdersRepo().List(ctx_, fx_->db(), 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().CurrencyMismatch);
  ASSERT_EQ(StockEvents().size(), 1u);
  EXPECT_EQ(StockEvents()[0].value("location", ""), "loc_back");

  Exec("UPDATE stock_locations SET is_active = 0 WHERE id = 'loc_back'");
  // A jug is ordered this time because it has no stock anywhere yet, so the fallback is what
  // decides. The directive id and revision are the same as before; the new external id makes it a
  // separate order.
  auto other = Revision(1, {Line("L1", "JUG", 1)});
  other.ExternalOrderID = "1002";
  ASSERT_TRUE(cloudApplyChannelOrder(ctx_, deps_, sale_services_, other));
  ASSERT_EQ(StockEvents().size(), 2u);
  EXPECT_EQ(StockEvents()[1].value("location", ""), "loc_main");

  // With every location retired the call fails before it reaches the repository, so the list still
  // holds the two earlier orders.
  Exec("UPDATE stock_locations SET is_active = 0");
  auto none = Revision(1, {Line("L1", "JUG", 1)});
  none.ExternalOrderID = "1003";
  auto refused = cloudApplyChannelOrder(ctx_, deps_, sale_services_, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no stock location configured");
  auto after = co::ChannelOrdersRepo().List(ctx_, fx_->db(), 10);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 2u) << "nothing is recorded without a location";
}

TEST(GuestTableLabel, IsTrimmedAndCutOnACharacterBoundary) {
  const std::string a63(63, 'a');
  struct Case {
    // The limit counts bytes, not characters. In the fifth case byte 64 begins a new character, so
    // the cut stays at 64 and keeps the x; in the fourth it is the second half of one, so the cut
    // moves back to 63.
    std::string in, want;
  } cases[] = {
      {"  Terrace 3 ", "Terrace 3"},
      {std::string(64, 'b'), std::string(64, 'b')},
      {std::string(70, 'c'), std::string(64, 'c')},
      {a63 + "\xC3\xA9", a63},             // é would end at byte 65
      {a63 + "x\xC3\xA9", a63 + "x"},      // the cut falls after a whole character
      {std::string(62, 'd') + "\xE2\x82\xAC", std::string(62, 'd')},  // € over bytes 63..65
  };
  for (const auto& c : cases) {
    std::string got = clipGuestTableLabel(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), 64u);
  }
}

TEST_F(ChannelDirectiveTest, TheGuestTablesReportListsEnabledTablesOnly) {
  // No tables is a valid report: Ok is true with an empty list, unlike the failed read at the end
  // of this test.
  auto empty = remoteGuestTablesReport(ctx_, deps_);
  EXPECT_TRUE(empty.Ok);
  EXPECT_TRUE(empty.Tables.empty());

  tables::TablesRepo repo;
  auto t1 = repo.CreateTable(ctx_, fx_->db(), "Window", "Main", 2, "rect", 0, 0);
  auto t2 = repo.CreateTable(ctx_, fx_->db(), "Closed for the winter", "Terrace", 4, "round", 0, 0);
  ASSERT_TRUE(t1 && t2);
  // The second table exists but is disabled, so the report must hold one entry, not two.
  ASSERT_TRUE(repo.SetTableEnabled(ctx_, fx_->db(), *t2, false));
  auto report = remoteGuestTablesReport(ctx_, deps_);
  ASSERT_TRUE(report.Ok);
  ASSERT_EQ(report.Tables.size(), 1u);
  EXPECT_EQ(report.Tables[0].Label, "Window");
  // The token in the report has to lead back to the same table, since a guest's link is looked up
  // by it.
  auto found = repo.TableByGuestToken(ctx_, fx_->db(), report.Tables[0].Token);
  ASSERT_TRUE(found && found->Found);
  EXPECT_EQ(found->T.ID, *t1);

  // Dropping the table forces the read to fail. It comes last because nothing after it could use
  // the tables.
  Exec("DROP TABLE tables");
  auto failed = remoteGuestTablesReport(ctx_, deps_);
  EXPECT_FALSE(failed.Ok);
}

}  // namespace
}  // namespace cv::pages::channelorders
