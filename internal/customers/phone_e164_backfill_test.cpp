#include "internal/customers/phone_e164_backfill.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/dbtest/store_test.h"

namespace cv::customers {
namespace {

class PhoneBackfill : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('store.country', ' gb ')");
    Exec(
        "INSERT INTO customers (id, name, phone) VALUES "
        "('c1', 'Anna', '07700 900123'), ('c2', 'Bob', '+49 30 1234567'), ('c3', 'Cem', NULL), "
        "('c4', 'Dee', 'ask at the bar'), ('c5', '', '0161 496 0000')");
  }
  std::map<std::string, std::string> Forms() {
    std::map<std::string, std::string> out;
    auto rows = DB().Query(ctx_, "SELECT id, phone_e164 FROM customers ORDER BY id");
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      std::string id;
      std::optional<std::string> v;
      EXPECT_TRUE(rows->Scan(id, v));
      out[id] = v.value_or("(null)");
    }
    return out;
  }
  Result<int64_t> Run(int chunk = 2) { return PhoneE164Backfill().Run(ctx_, DB(), chunk); }
};

TEST_F(PhoneBackfill, FillsEveryCustomerForTheShopCountryAndRedoesThemWhenItChanges) {
  auto n = Run();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 5);  // in chunks of two, every customer once, the erased shell too
  EXPECT_EQ(Forms(), (std::map<std::string, std::string>{{"c1", "+447700900123"},
                                                         {"c2", "+49301234567"},
                                                         {"c3", ""},  // no phone: read once, never again
                                                         {"c4", ""},
                                                         {"c5", "+441614960000"}}));
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'customers.phone_e164_region'"), "GB");

  // Nothing is missing any more for the same country.
  n = Run();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0);

  // A phone typed again loses its form through the table's trigger and gets
  // it back on the next run.
  Exec("UPDATE customers SET phone = '07700 900999' WHERE id = 'c1'");
  n = Run();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Forms()["c1"], "+447700900999");

  // The shop moves to Germany: national numbers are read as German now.
  Exec("UPDATE settings SET value = 'DE' WHERE key = 'store.country'");
  n = Run(0);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(Forms()["c1"], "+497700900999");
  EXPECT_EQ(Forms()["c2"], "+49301234567");
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'customers.phone_e164_region'"), "DE");
}

TEST_F(PhoneBackfill, FormsWrittenBeforeAnyRunAreRecomputed) {
  Exec("UPDATE customers SET phone_e164 = '+10000000000' WHERE id = 'c1'");
  auto n = Run();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(Forms()["c1"], "+447700900123");
}

TEST_F(PhoneBackfill, ACountryChangeDuringTheRunEndsItAndKeepsWhatWasWritten) {
  // The first chunk's write moves the shop to France, as a newer change of
  // country would while the run is under way.
  Exec(
      "CREATE TRIGGER test_move_country AFTER UPDATE OF phone_e164 ON customers WHEN NEW.id = 'c2' "
      "BEGIN UPDATE settings SET value = 'FR' WHERE key = 'store.country'; END");
  auto n = Run();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrPhoneBackfillCountryChanged)) << n.error();
  auto forms = Forms();
  EXPECT_EQ(forms["c1"], "+447700900123");
  EXPECT_EQ(forms["c3"], "(null)");  // left for the run the new country starts
}

TEST_F(PhoneBackfill, ACancelledRunWritesNothing) {
  Context cancelled = Context::Background();
  auto [ctx, cancel] = WithCancel(cancelled);
  cancel();
  auto n = PhoneE164Backfill().Run(ctx, DB(), 2);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrCanceled)) << n.error();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customers WHERE phone_e164 IS NOT NULL"), 0);
}

}  // namespace
}  // namespace cv::customers
