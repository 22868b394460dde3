#pragma once
// Books of many real sales for the start benchmarks, without ringing each one
// up: one sale rung through the real program's sale screen (every row it
// leaves: its header, lines, payment, stock movements and the 22 audit rows
// of a ten-line sale), then copied in SQL, each copy five minutes before the
// one after it, with its own ids, receipt number and tracking token.
// Header-only.

#include <fmt/format.h>
#include <malloc.h>

#include <utility>
#include <random>
#include <string>
#include <vector>

#include "bench/sale_copies.h"
#include "internal/db/db.h"
#include "tests/reliability/harness.h"

namespace cv::benchsupport {

// The tables a cash sale of stock-tracked items writes into and their rows so
// far (the highest rowid), read from the folder's database beside the
// running program.
// In the order they refer to each other.
inline TableRowids SaleTablesRowids(const std::string& data) {
  static const char* kTables[] = {"sales", "sale_lines", "payments", "stock_movements", "audit_log"};
  TableRowids out;
  auto d = db::OpenReadOnly(data + "/corvane-pos.db");
  if (!d) return out;
  for (const char* t : kTables) {
    out.emplace_back(t, 0);
    out.back().second = (*d)->QueryRow(Context(), fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", t))
                 .Get<int64_t>()
                 .value_or(0);
  }
  (*d)->Close();
  return out;
}

// A seeded data folder whose books hold `sales` real ten-line cash sales (one
// rung up through the program, the rest its copies) and the session of its
// first administrator; `error` is "" once all of it stands. The folder goes
// with the object.
struct TillWithSales {
  TillWithSales(http::testing::CurlClient& client, const std::string& name, int sales) : till(client, name) {
    if (!till.error.empty()) {
      error = till.error;
      return;
    }
    session = till.session;
    auto before = SaleTablesRowids(till.data);
    reliability::Register reg(client, till.base(), till.session);
    std::mt19937 rng(1);
    if (!reg.Scan(10, rng) || reg.Tender().status != 200) {
      error = "the sale was not rung up";
      return;
    }
    if (!till.till->stop()) {
      error = "the program did not stop";
      return;
    }
    till.till.reset();
    auto d = db::Open(till.data + "/corvane-pos.db");
    if (!d) {
      error = d.error().message();
      return;
    }
    if (auto st = CopySaleRows(**d, before, sales - 1); !st) error = st.error().message();
    (*d)->Close();
    // The copies' pages and temporary tables leave this process's heap
    // holding some 500 MB at 100,000 sales. Every start of the program after
    // this is a fork of this process, whose cost grows with its resident
    // pages: give the freed memory back, so that a timed start weighs the
    // program and not the size of the books this process wrote.
    ::malloc_trim(0);
  }
  reliability::SignedInTill till;
  std::string session, error;
};

}  // namespace cv::benchsupport
