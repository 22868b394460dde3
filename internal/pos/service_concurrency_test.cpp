#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/pos/pos_testing.h"
#include "internal/pos/service.h"

namespace cv::pos {
namespace {

using postest::Item;
using postest::MapResolver;

// Answers each line's own rate after letting other threads run, so that
// every recomputation gives the lock up while the basket is busy.
struct YieldingRates final : TaxRateAsker {
  TaxRateAnswer AskTaxRateBP(const BasketLine& l, std::string_view) override {
    asked.fetch_add(1);
    std::this_thread::yield();
    return {l.TaxRateBP, true, false};
  }
  std::atomic<int> asked{0};
};

// Holds the first question until released, and says when it is waiting.
struct GatedRates final : TaxRateAsker {
  TaxRateAnswer AskTaxRateBP(const BasketLine& l, std::string_view) override {
    std::unique_lock lk(mu);
    ++asked;
    if (asked == 1) {
      waiting = true;
      cv.notify_all();
      cv.wait(lk, [this] { return released; });
    }
    return {l.TaxRateBP, true, false};
  }
  void WaitUntilAsked() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return waiting; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  bool waiting = false, released = false;
};

// What a view must always be: its line totals add up to its subtotal, and
// each line's total is its price times its quantity.
void ExpectConsistent(const pos::Basket& v) {
  Money sum;
  for (const auto& l : v.Lines) {
    EXPECT_EQ(l.LineTotal, l.PriceCents.MulQty(l.Qty)) << l.SKU;
    sum = sum.Add(l.LineTotal);
  }
  EXPECT_EQ(v.Subtotal, sum);
}

TEST(BasketConcurrency, ACustomerChangedMidComputationIsNeverLost) {
  auto resolver = std::make_shared<MapResolver>();
  resolver->Put("COF", Item("COF", "Coffee", 250, 2000));
  auto svc = NewServiceWithResolver({.TaxInclusive = true}, resolver);
  auto gate = std::make_shared<GatedRates>();
  svc->SetTaxRateAsker(gate);

  pos::Basket scanned;
  std::thread scanner([&] { scanned = svc->Scan("COF"); });
  gate->WaitUntilAsked();
  svc->SetCustomer("cust-1", "Ann");  // the basket lock is free meanwhile
  gate->Release();
  scanner.join();

  EXPECT_EQ(scanned.CustomerName, "Ann") << "the stale computation started over";
  EXPECT_EQ(scanned.Lines.size(), 1u);
  EXPECT_EQ(scanned.Tax.Minor(), 42);
  EXPECT_GE(gate->asked, 2);
}

TEST(BasketConcurrency, ConcurrentEditsKeepOneConsistentBasket) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  auto resolver = std::make_shared<MapResolver>();
  resolver->Put("SHARED", Item("SHARED", "Shared", 100, 2000));
  for (int t = 0; t < kThreads; ++t) {
    resolver->Put("OWN" + std::to_string(t), Item("OWN" + std::to_string(t), "Own", 10 + t, 500));
  }
  auto svc = NewServiceWithResolver({.TaxInclusive = false, .ServiceChargeRateBasisPoints = 1000}, resolver);
  auto rates = std::make_shared<YieldingRates>();
  svc->SetTaxRateAsker(rates);

  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string own = "OWN" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        ExpectConsistent(svc->Scan("SHARED"));
        auto r = svc->ScanQtyWithResult(own, 2);
        EXPECT_TRUE(r.Found);
        ExpectConsistent(r.View);
        // Take one back again through the line's own key, as a screen would.
        for (const auto& l : r.View.Lines) {
          if (l.SKU != own) continue;
          // Another thread cannot touch this line, so the read stays current.
          EXPECT_TRUE(svc->UpdateLineByKeyIf(l.LineKey, l.LineDiscount, l.Qty, Money(), l.Qty - 1));
        }
      }
    });
  }
  std::thread churn([&] {
    // Customer and discount changes force computations outside the lock to
    // start over.
    for (int i = 0; !stop.load(); ++i) {
      svc->SetCustomer("c" + std::to_string(i % 3), "Customer");
      EXPECT_TRUE(svc->SetDiscount(Money::FromMinor(i % 50)));
      ExpectConsistent(svc->Basket());
    }
  });
  for (auto& w : workers) w.join();
  stop = true;
  churn.join();

  ASSERT_TRUE(svc->SetDiscount(Money()));
  const pos::Basket final_view = svc->Basket();
  ExpectConsistent(final_view);
  ASSERT_EQ(final_view.Lines.size(), static_cast<size_t>(kThreads + 1));
  int64_t goods = 0;
  for (const auto& l : final_view.Lines) {
    if (l.SKU == "SHARED") {
      EXPECT_EQ(l.Qty, kThreads * kRounds);
    } else {
      EXPECT_EQ(l.Qty, kRounds) << l.SKU;
    }
    goods += l.LineTotal.Minor();
  }
  // The committed totals are those of the lines as they stand, as if
  // computed afresh without any plug-in.
  TotalsInput fresh{.Lines = svc->Lines(), .Cfg = svc->Config()};
  const Totals want = ComputeTotals(fresh);
  EXPECT_EQ(final_view.Subtotal.Minor(), goods);
  EXPECT_EQ(final_view.Tax, want.Tax);
  EXPECT_EQ(final_view.ServiceCharge, want.ServiceCharge);
  EXPECT_EQ(final_view.Total, want.Total);
  EXPECT_GT(rates->asked.load(), 0);
}

TEST(BasketConcurrency, AnAskerThatFailsLeavesTheBasketUsable) {
  struct Failing final : TaxRateAsker {
    TaxRateAnswer AskTaxRateBP(const BasketLine&, std::string_view) override {
      throw std::runtime_error("plug-in gone");
    }
  };
  auto resolver = std::make_shared<MapResolver>();
  resolver->Put("COF", Item("COF", "Coffee", 250, 2000));
  auto svc = NewServiceWithResolver({.TaxInclusive = true}, resolver);
  svc->SetTaxRateAsker(std::make_shared<Failing>());
  // The ask runs outside the lock; the failure must find the lock taken
  // again, so that the operation releases it exactly once.
  EXPECT_THROW(svc->Scan("COF"), std::runtime_error);
  svc->SetTaxRateAsker(nullptr);
  const pos::Basket v = svc->Basket();
  ASSERT_EQ(v.Lines.size(), 1u) << "the change made before the computation stands";
  EXPECT_EQ(v.Tax.Minor(), 42);
}

TEST(BasketConcurrency, AVoucherNumberIsSoldOnceWhateverTheRace) {
  auto svc = NewServiceWithResolver({}, nullptr);
  svc->SetTaxRateAsker(std::make_shared<YieldingRates>());
  BasketLine gv = Item("GV", "Gift voucher", 0);
  gv.ItemType = "gift_voucher";
  std::atomic<int> sold{0}, refused{0};
  std::vector<std::thread> tills;
  for (int t = 0; t < 8; ++t) {
    tills.emplace_back([&, t] {
      auto r = svc->AddGiftVoucherLine(gv, Money::FromMinor(500), {.Code = t % 2 ? "gift-7" : "GIFT-7"});
      (r ? sold : refused).fetch_add(1);
      if (!r) {
        EXPECT_TRUE(Is(r.error(), ErrGiftVoucherCodeInSale));
      }
    });
  }
  for (auto& t : tills) t.join();
  EXPECT_EQ(sold.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(svc->Lines().size(), 1u);
}

}  // namespace
}  // namespace cv::pos
