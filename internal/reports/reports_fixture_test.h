#pragma once
// Test support for the report store: a fresh migrated database in a chosen
// time zone (SQLite's 'localtime' and the C++ side agree on it), the writers
// of sales, shifts and audit rows the reports read, and one small day of
// trading whose figures were worked out by hand (see FixtureDay).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/scoped_tz.h"
#include "internal/dbtest/store_test.h"
#include "internal/reports/reports_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/tills/shifts_repo.h"
#include "tests/support/times.h"

namespace cv::reports {
using sales::InsertPaymentParams;
using sales::InsertSaleParams;
using sales::SaleLineRow;
}  // namespace cv::reports

namespace cv::reports::reportstest {

using testsupport::At;

// A golden file of the report tests (CV_UPDATE_GOLDEN=1 rewrites them).
inline std::filesystem::path Golden(std::string_view name) {
  const char* src = std::getenv("CV_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "internal/reports/testdata" / name;
}

using dbtest::ScopedTZ;

class ReportsTest : public dbtest::StoreTest {
 protected:
  // Four hours east of UTC, no summer time.
  static constexpr const char* kDubai = "Asia/Dubai";
  static constexpr const char* kBerlin = "Europe/Berlin";

  void SetUp() override {
    StoreTest::SetUp();
    Exec("INSERT INTO users (id, username, display_name) VALUES ('u-anna', 'anna', 'Anna'), ('u-bob', 'bob', '')");
    Exec("INSERT INTO registers (id, name) VALUES ('reg-1', 'Front'), ('reg-2', '')");
    Exec("INSERT INTO tills (id, name) VALUES ('till-b', 'Bar till')");
    Exec("INSERT INTO categories (id, name, parent_id) VALUES ('cat-drinks', 'Drinks', NULL), "
         "('cat-coffee', 'Coffee', 'cat-drinks'), ('cat-food', 'Food', NULL)");
    Exec("INSERT INTO items (id, name, base_price, category_id) VALUES ('coffee', 'Flat White', 300, 'cat-coffee'), "
         "('cake', 'Cake', 400, 'cat-food')");
  }

  static InsertSaleParams Sale(std::string id, std::string receipt, std::string created_at, int64_t total,
                               int64_t tax) {
    InsertSaleParams p = sales::salestest::Sale(std::move(id), std::move(receipt), total);
    p.CreatedAt = std::move(created_at);
    p.TaxTotal = tax;
    p.Subtotal = total - tax;
    p.RegisterID = "reg-1";
    return p;
  }
  static SaleLineRow Line(const std::string& sale_id, int64_t no, std::string item, std::string name, double qty,
                          int64_t tax_bp, int64_t tax, int64_t before, int64_t after, std::string order_type = "") {
    SaleLineRow l = sales::salestest::Line(sale_id + "-l" + std::to_string(no), sale_id, no, std::move(item));
    l.Name = std::move(name);
    l.Qty = qty;
    l.UnitPrice = qty != 0 ? static_cast<int64_t>(after / qty) : after;
    l.TaxRateBP = tax_bp;
    l.TaxAmount = tax;
    l.TotalBeforeTax = before;
    l.TotalAfterTax = after;
    l.OrderType = std::move(order_type);
    return l;
  }
  static InsertPaymentParams Pay(const std::string& sale_id, int n, std::string method, int64_t amount,
                                 int64_t change = 0, int64_t tip = 0) {
    InsertPaymentParams p =
        sales::salestest::Payment(sale_id + "-p" + std::to_string(n), sale_id, std::move(method), amount);
    p.ChangeGiven = change;
    p.TipAmount = tip;
    return p;
  }

  void WriteSale(const InsertSaleParams& s, std::vector<SaleLineRow> lines, std::vector<InsertPaymentParams> pays) {
    sales::SalesRepo repo;
    ASSERT_TRUE(repo.InsertSale(ctx_, DB(), s)) << s.SaleID;
    if (!lines.empty()) {
      ASSERT_TRUE(repo.InsertSaleLinesBatch(ctx_, DB(), lines));
    }
    for (const auto& p : pays) ASSERT_TRUE(repo.InsertPayment(ctx_, DB(), p));
  }
  // A statement the foreign keys would refuse: rows whose item or user has
  // gone, as an older database may hold them.
  void ExecUnchecked(std::string_view sql) {
    auto c = DB().Acquire(ctx_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Exec(ctx_, "PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(c->Exec(ctx_, sql)) << sql;
    ASSERT_TRUE(c->Exec(ctx_, "PRAGMA foreign_keys = ON"));
  }
  void Void(const std::string& sale_id, std::string_view at) {
    clock::ScopedPin pin(At(at));
    ASSERT_TRUE(sales::SalesRepo().UpdateSaleStatus(ctx_, DB(), sale_id, "completed", "voided"));
  }

  void OpenShift(const std::string& id, const std::string& reg, int64_t opening, std::string_view at) {
    ASSERT_TRUE(tills::ShiftsRepo().InsertShift(ctx_, DB(), id, reg, opening, "u-anna", at));
  }
  void CloseShift(const std::string& id, int64_t counted, int64_t expected, int64_t new_float, std::string at) {
    tills::ShiftClose c{.ShiftID = id,
                        .ClosingCash = counted,
                        .ExpectedCash = expected,
                        .NewFloat = new_float,
                        .Note = "",
                        .CountProtocol = "",
                        .ClosedAt = std::move(at)};
    ASSERT_TRUE(tills::ShiftsRepo().UpdateShiftClose(ctx_, DB(), c));
  }
  void CashAdjustment(const std::string& shift_id, std::string type, int64_t amount, std::string reason,
                      std::string_view at, bool at_close = false) {
    nlohmann::json d{{"shift_id", shift_id}, {"type", type}, {"amount", amount}, {"reason", reason}};
    if (at_close) d["at_close"] = true;
    ASSERT_TRUE(audit::AuditRepo().InsertAudit(
        ctx_, DB(),
        audit::AuditRecord{.ActorID = "u-anna", .EntityType = "shift", .EntityID = shift_id,
                           .Action = "cash_adjustment", .CreatedAt = at, .ID = {}},
        d));
  }

  // One day of trading, 14 March 2026 in Dubai (UTC+4), worked out by hand:
  //  S1 10:00 own, Anna: 2 Flat White (20 %, 600) + 1 Cake (5 %, 400) = 1000,
  //     tax 119; cash 1200 with 100 change and a 100 tip.
  //  S2 12:00 own, bob: 1 Flat White takeaway 300, tax 50; card.
  //  S3 13:00 own return, Anna: 1 Flat White 300, tax 50; cash.
  //  S4 14:00 own 500 (Cake), tax 24, card; voided on the 15th at 10:00.
  //  S5 made at Bar till on the 13th 23:00: Flat White 300 + Cake 400 = 700, tax 117,
  //     card, completed here on the 14th 11:00: a late entry.
  //  A cleared basket of 450 (2 lines) at 11:30, a no-sale by Anna at 11:45.
  //  Shift sh-1 on reg-1 08:00-20:00: float 5000, a pay-out of -200 "Milk",
  //  counted 5500 against 5600 expected, new float 5000, skim -500 at close.
  //  Written in the order the till wrote them: what the register did while
  //  the shift was open is the shift's.
  void FixtureDay() {
    FixtureDayBeforeTheVoid();
    Void("S4", "2026-03-15T06:00:00Z");
  }
  // The same day as it stood before S4 was voided.
  void FixtureDayBeforeTheVoid() {
    OpenShift("sh-1", "reg-1", 5000, "2026-03-14T04:00:00Z");
    InsertSaleParams s1 = Sale("S1", "R-000000001", "2026-03-14T06:00:00Z", 1000, 119);
    s1.CashierID = "u-anna";
    WriteSale(s1,
              {Line("S1", 1, "coffee", "Flat White", 2, 2000, 100, 500, 600),
               Line("S1", 2, "cake", "Cake", 1, 500, 19, 381, 400)},
              {Pay("S1", 1, "cash", 1200, 100, 100)});
    InsertSaleParams s2 = Sale("S2", "R-000000002", "2026-03-14T08:00:00Z", 300, 50);
    s2.CashierID = "u-bob";
    WriteSale(s2, {Line("S2", 1, "coffee", "Flat White", 1, 2000, 50, 250, 300, "takeaway")}, {Pay("S2", 1, "card", 300)});
    InsertSaleParams s3 = Sale("S3", "R-000000003", "2026-03-14T09:00:00Z", 300, 50);
    s3.SaleType = "return";
    s3.CashierID = "u-anna";
    WriteSale(s3, {Line("S3", 1, "coffee", "Flat White", 1, 2000, 50, 250, 300)}, {Pay("S3", 1, "cash", 300)});
    WriteSale(Sale("S4", "R-000000004", "2026-03-14T10:00:00Z", 500, 24),
              {Line("S4", 1, "cake", "Cake", 1, 500, 24, 476, 500)}, {Pay("S4", 1, "card", 500)});
    InsertSaleParams s5 = Sale("S5", "T2-000000001", "2026-03-13T19:00:00Z", 700, 117);
    s5.TillID = "till-b";
    s5.RegisterID = "";
    s5.CompletedAt = "2026-03-14T07:00:00Z";
    WriteSale(s5, {Line("S5", 1, "coffee", "Flat White", 1, 2000, 50, 250, 300),
                   Line("S5", 2, "cake", "Cake", 1, 2000, 67, 333, 400)},
              {Pay("S5", 1, "card", 700)});
    ReportsRepo r;
    ASSERT_TRUE(r.InsertClearedBasket(
        ctx_, DB(), {.ID = "cb-1", .CreatedAt = "2026-03-14T07:30:00Z", .RegisterID = "reg-1", .TillID = "",
                     .ActorID = "u-anna", .LineCount = 2, .Total = Money::FromMinor(450), .ReceivedAt = ""}));
    ASSERT_TRUE(r.InsertNoSaleEvent(ctx_, DB(),
                                    {.ID = "ns-1", .CreatedAt = "2026-03-14T07:45:00Z", .RegisterID = "reg-1",
                                     .TillID = "", .ActorID = "u-anna", .ApproverID = "", .Reason = "",
                                     .ReceivedAt = ""}));
    CashAdjustment("sh-1", "payout", -200, "Milk", "2026-03-14T12:00:00Z");
    CloseShift("sh-1", 5500, 5600, 5000, "2026-03-14T16:00:00Z");
    CashAdjustment("sh-1", "skim", -500, "Skim to safe", "2026-03-14T16:00:00Z", true);
  }

  ReportsRepo repo_;
  ScopedTZ tz_{kDubai};
};

}  // namespace cv::reports::reportstest
