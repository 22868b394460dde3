// Tills draw numbers from several request threads at once: each draw runs in
// the sale's own write transaction, so no two sales may get one number and
// the receipt sequence has no gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "internal/dbtest/store_test.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {
namespace {

class ConcurrentNumbers : public dbtest::StoreTest {};

TEST_F(ConcurrentNumbers, EightThreadsNeverDrawOneNumberTwice) {
  constexpr int kThreads = 8;
  constexpr int kEach = 11;  // 88 sales: within the main till's 99 order numbers
  std::mutex mu;
  std::vector<std::string> receipts, displays, errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Context ctx;
      for (int i = 0; i < kEach; ++i) {
        auto tx = db::TxScope::Begin(ctx, DB());
        if (!tx) {
          std::lock_guard lock(mu);
          errors.push_back(tx.error().message());
          continue;
        }
        SalesRepo repo;
        auto receipt = repo.NextReceiptNo(ctx, *tx);
        auto display = repo.NextDisplayNo(ctx, *tx);
        Status st = receipt && display ? Ok() : Fail(Error("draw failed"));
        if (st) {
          // The sale holds its order number while open, as a real one does.
          auto r = tx->Exec(ctx,
                            "INSERT INTO sales (id, receipt_no, subtotal, total, created_at, display_no) "
                            "VALUES (?1, ?1, 1, 1, '2026-03-14T10:00:00Z', ?2)",
                            *receipt, *display);
          if (!r) st = Fail(r.error());
        }
        if (st) st = tx->Commit();
        std::lock_guard lock(mu);
        if (!st) {
          errors.push_back(fmt::format("thread {}: {}", t, st.error()));
          continue;
        }
        receipts.push_back(*receipt);
        displays.push_back(*display);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(errors.empty()) << errors.front();

  std::vector<std::string> want_receipts, want_displays;
  for (int n = 1; n <= kThreads * kEach; ++n) {
    want_receipts.push_back(fmt::format("{:09}", n));
    want_displays.push_back(std::to_string(n));
  }
  std::sort(receipts.begin(), receipts.end());
  EXPECT_EQ(receipts, want_receipts);
  auto numeric = [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); };
  std::sort(displays.begin(), displays.end(), numeric);
  EXPECT_EQ(displays, want_displays);
}

}  // namespace
}  // namespace cv::sales
