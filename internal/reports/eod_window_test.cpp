// The close's reads of one window (the summary and the sales its tax bands
// are summed from) over a day generated to be awkward: nested, orphaned and
// looping categories, variants, lines whose item or cashier is gone, weighed
// quantities that do not add up exactly in binary, free lines, returns, voids,
// charges and split payments. The figures must not move when the reads are
// reorganised: the golden file holds what the archive would store.
// CV_UPDATE_GOLDEN=1 rewrites it after a deliberate change.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/reports/reports_fixture_test.h"

namespace cv::reports {
namespace {

using nlohmann::ordered_json;
using reportstest::At;
using reportstest::Golden;

ordered_json BandSalesJSON(const std::vector<sales::EODTaxBandSale>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& s : list) {
    ordered_json j{{"id", s.ID},
                   {"type", s.SaleType},
                   {"subtotal", s.Subtotal},
                   {"discount", s.DiscountTotal},
                   {"tax", s.TaxTotal},
                   {"total", s.Total},
                   {"service_charge", s.ServiceCharge},
                   {"service_charge_bp", s.ServiceChargeTaxBasisBP},
                   {"voucher_issue_total", s.VoucherIssueTotal}};
    j["lines"] = ordered_json::array();
    for (const auto& l : s.Lines) j["lines"].push_back({l.RateBP, l.TaxAmount, l.LineTotal});
    j["vouchers"] = ordered_json::array();
    for (const auto& v : s.SinglePurposeVoucherIssues) j["vouchers"].push_back({v.RateBP, v.Amount});
    j["charges"] = ordered_json::array();
    for (const auto& c : s.Charges) j["charges"].push_back({c.Key, c.Label, c.Amount, c.TaxBasisBP, c.Base});
    j["payments"] = ordered_json::array();
    for (const auto& p : s.Payments) j["payments"].push_back({p.Method, p.Amount});
    out.push_back(std::move(j));
  }
  return out;
}

class EODWindowTest : public reportstest::ReportsTest {
 protected:
  void AwkwardDay() {
    Exec("INSERT INTO categories (id, name, parent_id) VALUES ('cat-esp', 'Espresso', 'cat-coffee'), "
         "('cat-tea', 'Tea', 'cat-drinks'), ('cat-herbal', 'Tea', 'cat-food'), "
         "('cat-a', 'Loop A', 'cat-b'), ('cat-b', 'Loop B', 'cat-a')");
    ExecUnchecked("INSERT INTO categories (id, name, parent_id) VALUES ('cat-lost', 'Lost', 'nowhere')");
    Exec("INSERT INTO items (id, name, base_price, category_id) VALUES "
         "('esp', 'Espresso', 250, 'cat-esp'), ('tea', 'Tea', 200, 'cat-tea'), "
         "('herbal', 'Tea', 220, 'cat-herbal'), ('loop', 'Loopy', 100, 'cat-a'), "
         "('plain', 'Bag', 10, NULL), ('lost', 'Lost thing', 90, 'cat-lost'), "
         "('cheese', 'Cheese', 1800, 'cat-food')");
    Exec("INSERT INTO item_variants (id, item_id, sku, name, price) VALUES ('cheese-kg', 'cheese', 'CH-KG', 'per kg', "
         "1800)");
    struct Item {
      const char* id;
      const char* name;
      int64_t price;
      int64_t rate;
    };
    const Item items[] = {{"coffee", "Flat White", 300, 2000}, {"cake", "Cake", 400, 500},  {"esp", "Espresso", 250, 2000},
                          {"tea", "Tea", 200, 1000},           {"herbal", "Tea", 220, 1000}, {"loop", "Loopy", 100, 0},
                          {"plain", "Bag", 10, 2000},          {"lost", "Lost thing", 90, 800}, {"cheese-kg", "Cheese", 1800, 100}};
    const double qtys[] = {1, 2, 0.1, 0.2, 0.3, 0.7, 1.5, 0.333, 0.125, 3};
    const char* order_types[] = {"", "takeaway", "", "delivery"};
    const char* cashiers[] = {"u-anna", "u-bob", "", "u-anna", "u-bob"};
    uint32_t seed = 7;
    auto next = [&seed](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    Time start = At("2026-03-14T04:00:00Z");
    for (int i = 0; i < 60; ++i) {
      std::string id = "M" + std::to_string(100 + i);
      const int nlines = 1 + static_cast<int>(next(4));
      std::vector<SaleLineRow> lines;
      int64_t total = 0, tax = 0;
      for (int n = 0; n < nlines; ++n) {
        const Item& it = items[next(std::size(items))];
        const double qty = qtys[next(std::size(qtys))];
        const bool free = next(9) == 0;
        const int64_t after = free ? 0 : static_cast<int64_t>(it.price * qty + 0.5);
        const int64_t t = after * it.rate / (10000 + it.rate);
        SaleLineRow l = Line(id, n + 1, it.id, it.name, qty, it.rate, free ? 0 : t, after - t, after,
                             order_types[next(std::size(order_types))]);
        if (std::string_view(it.id) == "cheese-kg") {
          l.ItemID.clear();
          l.VariantID = "cheese-kg";
        }
        lines.push_back(std::move(l));
        total += after;
        tax += t;
      }
      InsertSaleParams s =
          Sale(id, "R-" + std::to_string(1000 + i), FormatRFC3339UTC(start + std::chrono::minutes(7 * i)), total, tax);
      s.CashierID = cashiers[next(std::size(cashiers))];
      if (next(8) == 0) s.SaleType = "return";
      std::vector<InsertPaymentParams> pays;
      if (next(3) == 0) {
        pays.push_back(Pay(id, 1, "card", total / 2));
        pays.push_back(Pay(id, 2, "cash", total - total / 2 + 50, 50, i % 5 == 0 ? 20 : 0));
      } else {
        pays.push_back(Pay(id, 1, next(2) ? "card" : "cash", total));
      }
      WriteSale(s, std::move(lines), std::move(pays));
      if (i % 11 == 4) {
        Exec("INSERT INTO sale_charges (sale_id, seq, key, label, amount_minor, tax_basis_bp) VALUES (?, 1, "
             "'service', 'Service', ?, 2000)",
             id, total / 10);
      }
      if (i % 13 == 6) Void(id, "2026-03-14T18:00:00Z");
    }
    // Rows an older database may hold: a cashier and an item that are gone.
    ExecUnchecked("UPDATE sales SET cashier_id = 'u-gone' WHERE id IN ('M103', 'M117', 'M140')");
    ExecUnchecked("UPDATE sale_lines SET item_id = 'ghost' WHERE sale_id IN ('M105', 'M131') AND line_no = 1 "
                  "AND item_id IS NOT NULL");
  }
};

TEST_F(EODWindowTest, SummaryAndBandSalesOfAnAwkwardDayStayAsArchived) {
  clock::ScopedPin pin{At("2026-03-14T20:00:00Z")};
  AwkwardDay();
  struct Window {
    std::string name;
    Time from, to;
  };
  ordered_json got = ordered_json::object();
  for (const Window& w : {Window{"first close", Time{}, At("2026-03-14T20:00:01Z")},
                          Window{"from midday", At("2026-03-14T06:30:00Z"), At("2026-03-14T20:00:01Z")}}) {
    auto summary = repo_.dateRangeSummaryInstant(ctx_, DB(), w.from, w.to);
    ASSERT_TRUE(summary) << summary.error();
    auto bands = repo_.SalesForTaxBandsInstant(ctx_, DB(), w.from, w.to);
    ASSERT_TRUE(bands) << bands.error();
    got[w.name] = {{"report", ordered_json::parse(EncodeEODReport(*summary))}, {"band_sales", BandSalesJSON(*bands)}};
    // The close reads both in one walk over the lines: the same figures.
    auto once = repo_.EODWindowInstant(ctx_, DB(), w.from, w.to);
    ASSERT_TRUE(once) << once.error();
    EXPECT_EQ(EncodeEODReport(once->Report), EncodeEODReport(*summary)) << w.name;
    EXPECT_EQ(BandSalesJSON(once->BandSales), BandSalesJSON(*bands)) << w.name;
  }
  const std::string text = got.dump(1) + "\n";
  if (const char* u = std::getenv("CV_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(Golden("eod_window_awkward.json")) << text;
  }
  std::ifstream in(Golden("eod_window_awkward.json"));
  ASSERT_TRUE(in) << Golden("eod_window_awkward.json");
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str());
}

// A till's books hold more than its own trade: the sales a join copied in
// (the main till's own, named by its register) and, on a main till, the
// sales the tills that follow it pushed. A following till's X and Z count
// its own records alone; a main till's count them all, each till named as
// the books know it.
TEST_F(EODWindowTest, AFollowingTillCountsItsOwnAndAMainTillNamesEveryTill) {
  clock::ScopedPin pin{At("2026-03-14T20:00:00Z")};
  Exec("INSERT INTO registers (id, name) VALUES ('reg-main', 'Front counter')");
  struct Sold {
    const char* id;
    const char* till;
    int64_t total;
  };
  // Own, copied from the main till, pushed by a till of the roster, by one
  // known only from the sales copy, and by one the books know nothing of.
  const Sold sold[] = {{"own", "", 550},  {"copied", "reg-main", 1200}, {"bar", "till-b", 300},
                       {"kit", "till-k", 400}, {"gone", "till-x", 100}};
  int n = 0;
  for (const auto& s : sold) {
    InsertSaleParams p = Sale(s.id, fmt::format("R-{}", 50 + n), fmt::format("2026-03-14T1{}:00:00Z", n), s.total, 0);
    p.TillID = s.till;
    WriteSale(p, {Line(s.id, 1, "coffee", "Flat White", 1, 0, 0, s.total, s.total)}, {Pay(s.id, 1, "cash", s.total)});
    ++n;
  }
  Exec("INSERT INTO mirror_sales (id, src_seq, epoch, origin_till_id, origin_till_name, receipt_no, status, "
       "sale_type, tender_type, currency, subtotal, discount_total, tax_total, total, rounding, "
       "service_charge_amount, service_charge_tax_basis_bp, voucher_issue_total, offline, created_at, local_date, "
       "received_at) VALUES ('kit', 1, 'e1', 'till-k', 'Kitchen', 'R-53', 'completed', 'sale', 'cash', 'GBP', 400, "
       "0, 0, 400, 0, 0, 0, 0, 0, '2026-03-14T13:00:00Z', '2026-03-14', '2026-03-14T13:00:01Z')");
  for (const char* till : {"", "reg-main"}) {
    const std::string id = std::string("e-") + (*till ? till : "own");
    Exec("INSERT INTO no_sale_events (id, created_at, local_date, till_id) VALUES (?, '2026-03-14T12:30:00Z', "
         "'2026-03-14', ?)",
         id, till);
    Exec("INSERT INTO cleared_baskets (id, created_at, local_date, till_id, line_count, total_minor) VALUES (?, "
         "'2026-03-14T12:40:00Z', '2026-03-14', ?, 1, 250)",
         id, till);
  }
  InsertSaleParams voided = Sale("void-copied", "R-60", "2026-03-14T12:50:00Z", 900, 0);
  voided.TillID = "reg-main";
  WriteSale(voided, {}, {});
  Void("void-copied", "2026-03-14T12:55:00Z");

  const Time from = At("2026-03-14T08:00:00Z"), to = At("2026-03-14T19:00:00Z");
  auto own = ReportsRepo().EODWindowInstant(ctx_, DB(), from, to, WindowBooks::kOwnTill);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->Report.SalesCount, 1);
  EXPECT_EQ(own->Report.Gross, 550);
  EXPECT_EQ(own->Report.NoSaleCount, 1);
  EXPECT_EQ(own->Report.ClearedBasketCount, 1);
  EXPECT_EQ(own->Report.CancelCount, 0);
  EXPECT_TRUE(own->Report.Tills.empty()) << "one till's sales need no list of tills";
  ASSERT_EQ(own->BandSales.size(), 1u);
  EXPECT_EQ(own->BandSales[0].ID, "own");
  ASSERT_EQ(own->Report.Methods.size(), 1u);
  EXPECT_EQ(own->Report.Methods[0].In, 550);

  auto all = ReportsRepo().EODWindowInstant(ctx_, DB(), from, to);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->Report.SalesCount, 5);
  EXPECT_EQ(all->Report.Gross, 2550);
  EXPECT_EQ(all->Report.NoSaleCount, 2);
  EXPECT_EQ(all->Report.CancelCount, 1);
  std::vector<std::pair<std::string, std::string>> tills;
  for (const auto& t : all->Report.Tills) tills.emplace_back(t.TillID, t.Name);
  EXPECT_EQ(tills, (std::vector<std::pair<std::string, std::string>>{{"reg-main", "Front counter"},
                                                                      {"", ""},
                                                                      {"till-k", "Kitchen"},
                                                                      {"till-b", "Bar till"},
                                                                      {"till-x", "till-x"}}))
      << "only this till's own sales go without a name";
}

// A till that joined its main till counts what it wrote after the join,
// bounded by the rows the join carried, not by the join's time: its clock
// stepped back two minutes after the join stamps its sale, its void of a
// sale it made before, its drawer's opening, its cleared basket and its
// shift before the join, and all of them count; what it carried (its sales
// under its earlier id, its voided one, the main till's shift) does not.
TEST_F(EODWindowTest, AfterAJoinTheWindowIsWhatTheTillWroteSinceWhateverItsClockSaid) {
  clock::ScopedPin pin{At("2026-03-14T20:00:00Z")};
  const auto sell = [&](const std::string& id, int n, const std::string& at, int64_t total) {
    WriteSale(Sale(id, fmt::format("R-{}", 80 + n), at, total, 0),
              {Line(id, 1, "coffee", "Flat White", 1, 0, 0, total, total)}, {Pay(id, 1, "cash", total)});
  };
  const auto event = [&](const std::string& id, const std::string& at) {
    Exec("INSERT INTO no_sale_events (id, created_at, local_date, till_id) VALUES (?, ?, '2026-03-14', '')", id, at);
    Exec("INSERT INTO cleared_baskets (id, created_at, local_date, till_id, line_count, total_minor) VALUES (?, ?, "
         "'2026-03-14', '', 1, 250)",
         id, at);
  };
  // Carried by the join: the till's own sales under its earlier id, one of
  // them voided, one to be voided after the join; its events; a shift.
  sell("carried", 1, "2026-03-14T10:00:00Z", 300);
  sell("carried-void", 2, "2026-03-14T10:10:00Z", 400);
  Void("carried-void", "2026-03-14T10:20:00Z");
  sell("voided-after", 3, "2026-03-14T10:30:00Z", 500);
  event("e-carried", "2026-03-14T10:40:00Z");
  OpenShift("sh-carried", "reg-1", 1000, "2026-03-14T09:00:00Z");
  CloseShift("sh-carried", 1000, 1000, 1000, "2026-03-14T11:00:00Z");
  const auto last = [&](std::string_view sql) { return DB().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); };
  const JoinRows carried{.Outbox = last("SELECT MAX(seq) FROM sync_push_outbox"),
                         .Shifts = last("SELECT MAX(rowid) FROM shifts"),
                         .VoucherRows = last("SELECT COALESCE(MAX(rowid), 0) FROM voucher_transactions")};

  // The join at 12:00; the clock then reads two minutes less and more.
  sell("after", 4, "2026-03-14T11:58:00Z", 700);
  Void("voided-after", "2026-03-14T11:58:30Z");
  event("e-after", "2026-03-14T11:59:00Z");
  OpenShift("sh-after", "reg-1", 500, "2026-03-14T11:58:10Z");
  CloseShift("sh-after", 1200, 1200, 500, "2026-03-14T11:59:30Z");

  const Time join = At("2026-03-14T12:00:00Z"), to = At("2026-03-14T19:00:00Z");
  auto got = ReportsRepo().EODWindowInstant(ctx_, DB(), join, to, {.OwnTill = true, .Since = carried});
  ASSERT_TRUE(got) << got.error();
  const EODReport& r = got->Report;
  EXPECT_EQ(r.SalesCount, 1);
  EXPECT_EQ(r.Gross, 700);
  EXPECT_EQ(r.CancelCount, 1) << "the void of a sale made before the join is the till's after it";
  EXPECT_EQ(r.CancelTotal, 500);
  EXPECT_EQ(r.VoidedEarlierCount, 1) << "and its money comes off, as a refund's would";
  EXPECT_EQ(r.Net, 200);
  EXPECT_EQ(r.NoSaleCount, 1);
  EXPECT_EQ(r.ClearedBasketCount, 1);
  ASSERT_TRUE(r.CashReconciliation);
  EXPECT_EQ(r.CashReconciliation->ShiftsClosed, 1);
  EXPECT_EQ(r.CashReconciliation->OpeningFloat, 500);
  EXPECT_FALSE(r.LateEntries) << "nothing the till wrote after its join is late";
  std::set<std::string> bands;
  for (const auto& b : got->BandSales) bands.insert(b.ID);
  EXPECT_EQ(bands, (std::set<std::string>{"after", "voided-after"}));

  auto by_time = ReportsRepo().EODWindowInstant(ctx_, DB(), join, to, WindowBooks::kOwnTill);
  ASSERT_TRUE(by_time) << by_time.error();
  EXPECT_EQ(by_time->Report.SalesCount, 0) << "the join's time alone lets the stepped clock take the sale off";
}

// A sale that took money for vouchers alone is one of the window's sales,
// and both reads of the window say how many such sales are among them.
TEST_F(EODWindowTest, TheSalesSayHowManyTookMoneyForVouchersAlone) {
  clock::ScopedPin pin{At("2026-03-14T20:00:00Z")};
  InsertSaleParams goods = Sale("goods", "R-70", "2026-03-14T10:00:00Z", 440, 0);
  WriteSale(goods, {Line("goods", 1, "coffee", "Flat White", 1, 0, 0, 440, 440)}, {Pay("goods", 1, "cash", 440)});
  InsertSaleParams gift = Sale("gift", "R-71", "2026-03-14T11:00:00Z", 2000, 0);
  gift.Subtotal = 0;
  gift.VoucherIssueTotal = 2000;
  WriteSale(gift, {}, {Pay("gift", 1, "cash", 2000)});
  const Time from = At("2026-03-14T08:00:00Z"), to = At("2026-03-14T19:00:00Z");
  auto apart = repo_.dateRangeSummaryInstant(ctx_, DB(), from, to);
  auto once = repo_.EODWindowInstant(ctx_, DB(), from, to);
  ASSERT_TRUE(apart && once);
  for (const EODReport* r : {&*apart, &once->Report}) {
    EXPECT_EQ(r->SalesCount, 2);
    EXPECT_EQ(r->VoucherOnlySalesCount, 1);
    EXPECT_EQ(r->Gross, 440) << "the voucher's money is no revenue";
  }
  EXPECT_NE(EncodeEODReport(*apart).find("\"voucher_only_sales_count\":1"), std::string::npos);
  EXPECT_EQ(DecodeEODReport(EncodeEODReport(*apart))->VoucherOnlySalesCount, 1);
}

}  // namespace
}  // namespace cv::reports
