#include "internal/pos/basket_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "internal/db/commit_count.h"
#include "internal/dbtest/disk_full_sql.h"
#include "internal/dbtest/sync_count.h"
#include "internal/dbtest/store_test.h"
#include "internal/heldsales/kept_basket_repo.h"
#include "internal/pos/pos_testing.h"
#include "internal/pos/service.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace cv::pos {
namespace {

// Counted from the program's start, so every database of these tests goes through it.
[[maybe_unused]] const uint64_t kSyncsCounted = dbtest::SyncsSoFar();

using postest::Item;

class KeptBasketTest : public dbtest::StoreTest {
 protected:
  KeptBasketTest() {
    resolver_->Put("FLAT", Item("FLAT", "Flat white", 340));
    BasketLine apples = Item("APPLES", "Apples", 299);
    apples.IsWeighed = true;
    resolver_->Put("APPLES", apples);
    basket_->KeepWith(keeper_, 0);
  }
  // The kept row, an empty one while there is none.
  heldsales::KeptBasket Row() {
    auto got = heldsales::KeptBasketRepo().Get(ctx_, DB());
    EXPECT_TRUE(got) << got.error();
    return got && *got ? **got : heldsales::KeptBasket{};
  }
  // The kept lines as the next start takes them up.
  std::vector<std::string> KeptNames() {
    std::vector<std::string> names;
    const heldsales::KeptBasket row = Row();
    if (row.Payload.empty()) return names;
    auto fresh = std::shared_ptr<Service>(NewServiceWithResolver(Config{}, resolver_));
    auto took = TakeUpKeptBasket(ctx_, DB(), *fresh, row, nullptr);
    if (!took) return {"unreadable: " + took.error().message()};
    for (const auto& l : fresh->Lines()) names.push_back(l.Name + " x" + std::to_string(l.Qty));
    return names;
  }
  // The line rows each write changes, counted from here on.
  void CountLineWrites() {
    Exec("CREATE TABLE IF NOT EXISTS line_writes (n INTEGER)");
    Exec("DELETE FROM line_writes");
    for (const char* on : {"INSERT", "UPDATE", "DELETE"}) {
      Exec(fmt::format("CREATE TRIGGER IF NOT EXISTS count_{0} AFTER {0} ON kept_basket_lines BEGIN "
                       "INSERT INTO line_writes (n) VALUES (1); END",
                       on));
    }
  }
  int64_t LineWrites() {
    auto n = DB().QueryRow(ctx_, "SELECT COUNT(*) FROM line_writes").Get<int64_t>();
    Exec("DELETE FROM line_writes");
    return n.value_or(-1);
  }

  std::shared_ptr<postest::MapResolver> resolver_ = std::make_shared<postest::MapResolver>();
  std::shared_ptr<Service> basket_{NewServiceWithResolver(Config{}, resolver_)};
  std::shared_ptr<BasketKeeper> keeper_ =
      std::make_shared<BasketKeeper>(std::shared_ptr<db::DB>(std::shared_ptr<void>(), &fx_->db()));
};

// The sale in progress is on disk with who works on it, where it came from,
// and its weighed line's weight; a cleared basket leaves none.
TEST_F(KeptBasketTest, TheSaleInProgressIsKeptAndAClearedOneIsNot) {
  basket_->Scan("FLAT");
  basket_->ScanQtyWithResult("APPLES", 0.5);
  basket_->NoteHolder("u-sam");
  keeper_->Flush(*basket_);
  EXPECT_EQ(KeptNames(), (std::vector<std::string>{"Flat white x1.000000", "Apples x0.500000"}));
  EXPECT_EQ(Row().Holder, "u-sam");

  BasketSnapshot held = basket_->Snapshot();
  basket_->RestoreHeld("hold-7", "Table 4", "2026-06-01 08:00:00", true, false, held);
  keeper_->Flush(*basket_);
  EXPECT_EQ(Row().OriginID, "hold-7");
  EXPECT_EQ(Row().OriginLabel, "Table 4");
  EXPECT_TRUE(Row().OriginClaimed);

  basket_->ResetBecause("the basket was cleared");
  keeper_->Flush(*basket_);
  EXPECT_EQ(Row().Payload, "");
  EXPECT_EQ(Row().Holder, "");
}

// The task writes each change as it comes, and a view of the basket (which
// changes its number, not what it holds) writes nothing.
TEST_F(KeptBasketTest, TheKeeperWritesChangesAsTheyComeAndViewsNot) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, c = ctx] { keeper_->Run(c, *basket_); });
  basket_->Scan("FLAT");
  EXPECT_TRUE(testsupport::Eventually([&] { return KeptNames().size() == 1; })) << KeptNames().size();
  basket_->Scan("FLAT");
  EXPECT_TRUE(testsupport::Eventually([&] { return KeptNames() == std::vector<std::string>{"Flat white x2.000000"}; }));
  const int64_t seq = Row().Seq;
  basket_->Scan("");
  basket_->Snapshot();  // as a park takes it
  keeper_->Flush(*basket_);
  EXPECT_EQ(Row().Seq, seq) << "nothing the basket holds changed";
  cancel();
  run.join();
}

// What a change writes is what changed: a scan into a basket of 60 lines
// writes the one line it added or raised, a removal takes one line's row
// away, and none of it asks the disk for a sync of its own; a restore that
// puts the lines in another order writes them again, in that order, and a
// cleared basket leaves no line behind.
TEST_F(KeptBasketTest, AChangeWritesWhatChangedAndAsksTheDiskForNoSync) {
  for (int i = 0; i < 60; ++i) {
    resolver_->Put(fmt::format("I{}", i), Item(fmt::format("I{}", i), fmt::format("Item {}", i), 100 + i));
    basket_->Scan(fmt::format("I{}", i));
  }
  keeper_->Flush(*basket_);
  ASSERT_EQ(KeptNames().size(), 60u);
  CountLineWrites();
  db::CheckpointsHeld held;
  struct step {
    std::string name;
    std::function<void()> change;
    int64_t rows;
  };
  const std::vector<step> steps = {
      {"a new line", [&] { basket_->Scan("FLAT"); }, 1},
      {"a line raised", [&] { basket_->Scan("I7"); }, 1},
      {"a line removed", [&] { basket_->RemoveLine(basket_->Lines()[3].LineKey); }, 1},
      {"the sale discount", [&] { ASSERT_TRUE(basket_->SetDiscount(Money::FromMinor(50))); }, 0},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    const uint64_t syncs = dbtest::SyncsSoFar();
    keeper_->Flush(*basket_);
    EXPECT_EQ(dbtest::SyncsSoFar(), syncs) << "a kept change syncs nothing";
    EXPECT_EQ(LineWrites(), st.rows);
  }
  std::vector<std::string> before = KeptNames();
  ASSERT_EQ(before.size(), 60u);
  EXPECT_EQ(before.back(), "Flat white x1.000000");

  BasketSnapshot turned = basket_->Snapshot();
  std::reverse(turned.Lines.begin(), turned.Lines.end());
  basket_->RestoreHeld("hold-1", "Turned", "2026-06-01 08:00:00", false, false, turned);
  keeper_->Flush(*basket_);
  std::reverse(before.begin(), before.end());
  EXPECT_EQ(KeptNames(), before) << "kept in the basket's new order";
  EXPECT_GE(LineWrites(), 60);

  basket_->ResetBecause("the basket was cleared");
  keeper_->Flush(*basket_);
  EXPECT_EQ(DB().QueryRow(ctx_, "SELECT COUNT(*) FROM kept_basket_lines").Get<int64_t>().value_or(-1), 0);
  EXPECT_TRUE(KeptNames().empty());
}

// A kept basket an earlier build wrote (its lines in its payload) is taken
// up as it was, and the next write moves its lines to rows of their own.
TEST_F(KeptBasketTest, AnEarlierBuildsKeptBasketIsTakenUpAndRewritten) {
  basket_->Scan("FLAT");
  basket_->ScanQtyWithResult("APPLES", 0.5);
  ASSERT_TRUE(heldsales::KeptBasketRepo().Keep(ctx_, DB(), {.Seq = 90, .Payload = MarshalSnapshot(basket_->Snapshot())}));
  EXPECT_EQ(KeptNames(), (std::vector<std::string>{"Flat white x1.000000", "Apples x0.500000"}));
  auto fresh = std::shared_ptr<Service>(NewServiceWithResolver(Config{}, resolver_));
  fresh->KeepWith(keeper_, 90);
  ASSERT_TRUE(TakeUpKeptBasket(ctx_, DB(), *fresh, Row(), nullptr));
  fresh->Scan("FLAT");
  keeper_->Flush(*fresh);
  EXPECT_EQ(KeptNames(), (std::vector<std::string>{"Flat white x2.000000", "Apples x0.500000"}));
  EXPECT_EQ(DB().QueryRow(ctx_, "SELECT COUNT(*) FROM kept_basket_lines").Get<int64_t>().value_or(-1), 2);
}

// A change of the payment on the basket (the leg of a card payment, asked
// of its plug-in next, and its end) is written with a synced commit: it must
// outlive a power cut, not only a kill. A scan's change is not.
TEST_F(KeptBasketTest, ALegUnderWayIsSyncedToTheDiskAndAScanNot) {
  db::CheckpointsHeld held;
  struct step {
    std::string name;
    std::function<void()> change;
    bool synced;
  };
  const std::vector<step> steps = {
      {"a scan", [&] { basket_->Scan("FLAT"); }, false},
      {"a leg under way", [&] { basket_->NoteLegUnderWay({.Tender = {.Signature = "cash+card"}}); }, true},
      {"a scan beside it", [&] { basket_->Scan("FLAT"); }, false},
      {"the leg's end", [&] { basket_->EndLegUnderWay(); }, true},
      {"a scan after it", [&] { basket_->Scan("FLAT"); }, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    const uint64_t syncs = dbtest::SyncsSoFar();
    st.change();
    keeper_->Flush(*basket_);
    if (st.synced) {
      EXPECT_GT(dbtest::SyncsSoFar(), syncs);
    } else {
      EXPECT_EQ(dbtest::SyncsSoFar(), syncs);
    }
  }
  EXPECT_EQ(KeptNames(), (std::vector<std::string>{"Flat white x3.000000"}));
}

// Numbers go on from the kept copy's, so the first change after a start is
// taken over the copy the last run left.
TEST_F(KeptBasketTest, ANewRunNumbersItsChangesAfterTheLastRunsCopy) {
  ASSERT_TRUE(heldsales::KeptBasketRepo().Keep(ctx_, DB(), {.Seq = 41, .Payload = "the last run's"}));
  auto fresh = std::shared_ptr<Service>(NewServiceWithResolver(Config{}, resolver_));
  fresh->KeepWith(keeper_, 41);
  fresh->Scan("FLAT");
  keeper_->Flush(*fresh);
  EXPECT_GT(Row().Seq, 41);
  EXPECT_EQ(KeptNames(), (std::vector<std::string>{"Flat white x1.000000"}));
}

// A full disk keeps the copy from being written, never the sale: it is said
// once, and written again once there is room.
TEST_F(KeptBasketTest, AFullDiskIsSaidOnceAndTheSaleGoesOn) {
  Exec("CREATE TRIGGER full BEFORE INSERT ON kept_basket BEGIN SELECT cv_test_disk_full(); END");
  std::string log = testsupport::Logged([&] {
    basket_->Scan("FLAT");
    keeper_->Flush(*basket_);
    basket_->Scan("APPLES");
    keeper_->Flush(*basket_);
  });
  EXPECT_EQ(basket_->Lines().size(), 2u);
  size_t said = 0;
  for (size_t at = 0; (at = log.find("the sale in progress is not kept on disk", at)) != std::string::npos; ++at) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << log;
  Exec("DROP TRIGGER full");
  log = testsupport::Logged([&] { keeper_->Flush(*basket_); });
  EXPECT_NE(log.find("kept on disk again"), std::string::npos) << log;
  EXPECT_EQ(KeptNames().size(), 2u);
}

}  // namespace
}  // namespace cv::pos
