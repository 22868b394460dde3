// Card reader legs over a scripted readers store and a real registry: the
// reader choice, the busy set and the use recorded.

#include "internal/pos/card_reader_legs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/payments/payments_testing.h"
#include "internal/pos/card_reader_legs_testing.h"
#include "internal/pos/payments_fixture_testing.h"
#include "internal/pos/sales.h"

namespace cv::pos {
namespace {

using postest::ScriptedReaders;

PaymentInput ReaderLeg(std::string method, std::string reader = "") {
  PaymentInput p;
  p.MethodID = std::move(method);
  p.Amount = money::Money::FromMinor(1000);
  p.ReaderRowID = std::move(reader);
  return p;
}

class ReaderLegsTest : public postest::PaymentsTest {
 protected:
  void SetUp() override {
    PaymentsTest::SetUp();
    // Fills the database with the plug-ins and store_ with their readers; env_ then borrows
    // store_, which lives as long as the fixture.
    ASSERT_INSTALLED(postest::InstallTestReaders(ctx_, fx_->db(), *store_));
    env_.Readers = store_.get();
  }
  void TearDown() override {
    // The support flag is process-wide, so it is put back here; left on, it would make the "tap
    // without device support" case depend on test order.
    setDeviceTapToPaySupport(false);
    PaymentsTest::TearDown();
  }
  std::shared_ptr<ScriptedReaders> store_ = std::make_shared<ScriptedReaders>();
};

TEST_F(ReaderLegsTest, EveryManagedLegGetsOneReader) {
  // For "multi", cloud-2 and phone-1 are eligible, sdk-1 fails by its kind and odd-1 because a
  // cloud reader does not pair with usb. Two candidates make the till ask, while the kiosk takes
  // phone-1, its unattended default. For "tap" nothing is eligible without device support, which
  // the till answers with the same reader_required.
  struct Case {
    std::string name;
    std::string surface;
    pos::PaymentInput leg;
    std::string bound;  // the reader bound, "" for none
    std::string code;   // the refusal, "" for none
  } cases[] = {
      {"one cloud reader", "pos", ReaderLeg("card"), "cloud-1", ""},
      {"two eligible on the till", "pos", ReaderLeg("multi"), "", "reader_required"},
      {"the leg names one", "pos", ReaderLeg("multi", "phone-1"), "phone-1", ""},
      {"an ineligible one named", "pos", ReaderLeg("multi", "sdk-1"), "", "card_reader.invalid"},
      {"a mispaired one named", "pos", ReaderLeg("multi", "odd-1"), "", "card_reader.invalid"},
      {"a removed one named", "pos", ReaderLeg("card", "gone-1"), "", "card_reader.invalid"},
      {"kiosk takes the unattended one", "kiosk", ReaderLeg("multi"), "phone-1", ""},
      {"tap without device support", "pos", ReaderLeg("tap"), "", "reader_required"},
      {"tap never on the kiosk", "kiosk", ReaderLeg("tap"), "", "card_reader.kiosk_none"},
      {"no readers hook: unbound", "pos", ReaderLeg("plain", "plain-1"), "", ""},
      {"no readers: unbound", "pos", ReaderLeg("cash"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pos::PaymentInput> legs{c.leg};
    auto release = resolveReaderLegs(ctx_, env_, legs, c.surface);
    if (!c.code.empty()) {
      ASSERT_FALSE(release);
      const auto* e = As<cardReaderError>(release.error());
      ASSERT_NE(e, nullptr) << release.error();
      EXPECT_EQ(e->Code, c.code);
      EXPECT_EQ(e->Method, c.leg.MethodID);
      EXPECT_EQ(release.error().message(), fmt::format("card reader: {} (method {})", c.code, c.leg.MethodID));
      // A refusal carries no release function, so there is nothing to call.
      continue;
    }
    ASSERT_TRUE(release) << release.error();
    // The "plain" leg arrives naming plain-1 and must come back empty, not merely unchanged.
    EXPECT_EQ(legs[0].ReaderRowID, c.bound);
    // Each bound case releases its reader below; otherwise phone-1, bound by two cases, would be
    // busy the second time.
    EXPECT_EQ(legs[0].ReaderRef, c.bound.empty() ? "" : "ref-" + c.bound);
    (*release)();
  }
  // With support on, tap-1 is the single eligible reader and is bound without being named.
  setDeviceTapToPaySupport(true);
  std::vector<pos::PaymentInput> legs{ReaderLeg("tap")};
  auto release = resolveReaderLegs(ctx_, env_, legs, "pos");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(legs[0].ReaderKind, "tap_to_pay");
  (*release)();
}

TEST_F(ReaderLegsTest, AReaderServesOneTenderAtATime) {
  std::vector<pos::PaymentInput> first{ReaderLeg("card"), ReaderLeg("card")};
  auto release = resolveReaderLegs(ctx_, env_, first, "pos");
  ASSERT_TRUE(release) << "two legs of one tender share the reader";
  // The order matters: phone-1 is taken first, then the card leg meets the busy cloud-1, so the
  // refusal has something to give back.
  std::vector<pos::PaymentInput> second{ReaderLeg("multi", "phone-1"), ReaderLeg("card")};
  auto refused = resolveReaderLegs(ctx_, env_, second, "pos");
  ASSERT_FALSE(refused);
  EXPECT_EQ(As<cardReaderError>(refused.error())->Code, "card_reader.busy");
  EXPECT_TRUE(acquireReader("phone-1")) << "the refusal gave back what it had taken";
  // Undoes the probe above, as the retry further down needs phone-1 free.
  releaseReader("phone-1");
  (*release)();
  (*release)();  // a second call gives back nothing more
  auto again = resolveReaderLegs(ctx_, env_, second, "pos");
  ASSERT_TRUE(again) << "free once the first tender ended";
  (*again)();
}

// An empty id returns before the store is reached, so just one use is recorded.
TEST_F(ReaderLegsTest, AStoredSaleRecordsItsReadersUse) {
  touchReaderLastUsed(ctx_, env_, "");
  touchReaderLastUsed(ctx_, env_, "cloud-1");
  EXPECT_EQ(store_->touched, std::vector<std::string>{"cloud-1"});
}

}  // namespace
}  // namespace cv::pos
