#include "internal/heldsales/kept_basket_repo.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"
#include "tests/support/times.h"

namespace cv::heldsales {
namespace {

using testsupport::At;

class KeptBaskets : public dbtest::StoreTest {
 protected:
  std::optional<KeptBasket> Row() {
    auto got = repo_.Get(ctx_, DB());
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::nullopt;
  }
  bool Keep(int64_t seq, std::string payload) {
    auto kept = repo_.Keep(ctx_, DB(), {.Seq = seq, .Payload = std::move(payload), .Holder = "u-sam"});
    EXPECT_TRUE(kept) << kept.error();
    return kept && *kept;
  }

  clock::ScopedPin pin_{At("2026-06-01T09:00:00Z")};
  KeptBasketRepo repo_;
};

// Of writes that cross, the newer basket stays, whatever order they land in.
TEST_F(KeptBaskets, TheNewestChangeStays) {
  EXPECT_FALSE(Row()) << "a new till keeps no basket";
  EXPECT_TRUE(Keep(3, "three"));
  EXPECT_TRUE(Keep(5, "five"));
  EXPECT_FALSE(Keep(4, "four")) << "an older change landing late is not taken";
  EXPECT_FALSE(Keep(5, "five again"));
  auto row = Row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Seq, 5);
  EXPECT_EQ(row->Payload, "five");
  EXPECT_EQ(row->Holder, "u-sam");
  EXPECT_EQ(row->KeptAt, "2026-06-01 09:00:00");
}

// A sale settles the basket it sold beyond every write of it still on its
// way, with a row or without one yet.
TEST_F(KeptBaskets, ASettledBasketIsNotBroughtBackByALateWrite) {
  for (bool written_before : {true, false}) {
    SCOPED_TRACE(written_before ? "kept before the sale" : "not kept yet");
    ASSERT_TRUE(repo_.Drop(ctx_, DB()));
    if (written_before) {
      ASSERT_TRUE(repo_.Keep(ctx_, DB(),
                             {.Seq = 6, .Payload = "sold", .Holder = "u-sam", .OriginID = "hold-1",
                              .OriginLabel = "Table 4", .OriginClaimed = true}));
    }
    ASSERT_TRUE(repo_.Settle(ctx_, DB(), 7));
    EXPECT_FALSE(Keep(7, "sold")) << "the write of the basket as it was sold";
    auto row = Row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Seq, 7);
    EXPECT_EQ(row->Payload, "");
    EXPECT_EQ(row->Holder, "");
    EXPECT_EQ(row->OriginID, "");
    EXPECT_FALSE(row->OriginClaimed);
    EXPECT_TRUE(Keep(8, "the next sale"));
  }
  // Settling below the row's number keeps the number.
  ASSERT_TRUE(repo_.Settle(ctx_, DB(), 2));
  EXPECT_EQ(Row()->Seq, 8);
}

}  // namespace
}  // namespace cv::heldsales
