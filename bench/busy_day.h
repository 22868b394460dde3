#pragma once
// A busy day for the report and close benchmarks: a fresh migrated database
// file with the till's pragmas, n sales of 3 lines and 1-2 payments written
// through SalesRepo on one register, in one open shift. Header-only.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/tills/shifts_repo.h"

namespace cv::benchday {

// A day of n sales from 08:00 UTC, one every four seconds, on reg-1.
inline std::unique_ptr<dbtest::FreshDB> Day(benchmark::State& state, int n) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  db::DB& d = fx->db();
  auto setup = [&](std::string_view sql) {
    if (!d.Exec(ctx, sql)) state.SkipWithError("setup");
  };
  setup("INSERT INTO registers (id, name) VALUES ('reg-1', 'Front')");
  setup("INSERT INTO users (id, username, display_name) VALUES ('u-1', 'anna', 'Anna')");
  setup("INSERT INTO categories (id, name) VALUES ('cat', 'Drinks')");
  setup("INSERT INTO items (id, name, base_price, category_id) VALUES ('i1', 'Tea', 200, 'cat'), "
        "('i2', 'Cake', 300, 'cat'), ('i3', 'Soup', 500, NULL)");
  sales::SalesRepo repo;
  Time start = ParseRFC3339("2026-03-14T08:00:00Z")->time;
  auto st = db::WithTx(ctx, d, [&](db::Tx& tx) -> Status {
    if (auto s = tills::ShiftsRepo().InsertShift(ctx, tx, "sh", "reg-1", 5000, "u-1", "2026-03-14T07:00:00Z"); !s) {
      return s;
    }
    for (int i = 0; i < n; ++i) {
      std::string id = fmt::format("s{}", i);
      auto p = sales::salestest::Sale(id, fmt::format("R-{:09d}", i), 1000);
      p.CreatedAt = FormatRFC3339UTC(start + std::chrono::seconds(4 * i));
      p.RegisterID = "reg-1";
      p.CashierID = "u-1";
      p.TaxTotal = 160;
      if (auto s = repo.InsertSale(ctx, tx, p); !s) return s;
      std::vector<sales::SaleLineRow> lines;
      const char* items[] = {"i1", "i2", "i3"};
      for (int l = 0; l < 3; ++l) lines.push_back(sales::salestest::Line(id + "-" + std::to_string(l), id, l, items[l]));
      if (auto s = repo.InsertSaleLinesBatch(ctx, tx, lines); !s) return s;
      int pays = 1 + i % 2;
      for (int k = 0; k < pays; ++k) {
        auto pay = sales::salestest::Payment(fmt::format("{}-p{}", id, k), id, k == 0 ? "cash" : "card", 1000 / pays);
        if (auto s = repo.InsertPayment(ctx, tx, pay); !s) return s;
      }
    }
    return Ok();
  });
  if (!st) state.SkipWithError(st.error().message().c_str());
  return fx;
}

}  // namespace cv::benchday
