// A sale in progress when the till stops is not lost: the real program on a
// real database, a cashier's basket of a flat white and half a kilo of
// apples, the till stopped as an update or a restart stops it (and then
// killed, as a power cut stops it), and started again: the cashier finds the
// sale among the parked orders under their name and takes it up with its
// lines as they were; a sale the till stored before it stopped is found
// nowhere as one still open.

#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

constexpr std::string_view kCashierPIN = "1357";

// Signs the cashier in, as the PIN pad does.
void SignIn(Till& till) {
  till.Cookie().clear();
  ASSERT_EQ(till.Do("POST", "/api/auth/login", Encode({{"pin", std::string(kCashierPIN)}})).status, 303);
}

void Scan(Till& till, const std::string& form) {
  Reply scan = till.Do("POST", "/api/pos/scan", form, {"HX-Request: true"});
  ASSERT_EQ(scan.status, 200) << scan.body;
}

// The held sales labelled as the start parks a cashier's sale.
std::string ParkedUnderSam(Till& till) {
  return till.Value("SELECT COUNT(*) FROM held_sales WHERE label LIKE 'Sam, open at % when the till stopped'");
}

TEST(KeptBasket, ASaleOpenWhenTheTillStopsWaitsForItsCashier) {
  testsupport::TempDir tmp("cv-e2e-kept-basket");
  Till till(tmp.path() + "/till");
  till.Start();
  till.SetUp("Corner Café", "Front counter", "2468");
  ASSERT_TRUE(till.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-flat', 'Flat white', 'FLAT', 340, 1)"));
  ASSERT_TRUE(till.Exec("INSERT INTO items (id, name, sku, base_price, is_weighed, unit, stock_untracked) VALUES "
                        "('item-apples', 'Apples', 'APPLES', 299, 1, 'kg', 1)"));
  ASSERT_EQ(till.Do("POST", "/api/users", "username=sam&display_name=Sam&role=cashier").status, 200);
  const std::string sam = till.Value("SELECT id FROM users WHERE username = 'sam'");
  ASSERT_LT(till.Do("POST", "/api/users/" + sam + "/pin",
                    Encode({{"pin", std::string(kCashierPIN)}, {"pin_confirm", std::string(kCashierPIN)}}))
                .status,
            400);
  ASSERT_NO_FATAL_FAILURE(SignIn(till));
  ASSERT_NO_FATAL_FAILURE(Scan(till, "code=FLAT"));
  ASSERT_NO_FATAL_FAILURE(Scan(till, "code=APPLES&weight_kg=0.5"));

  // Stopped as an update or a restart stops it, and started again.
  till.Stop();
  till.Start();
  EXPECT_NE(till.Output().find("the sale open when the till last stopped is parked (2 line(s))"), std::string::npos)
      << till.Output();
  ASSERT_NO_FATAL_FAILURE(SignIn(till));
  ASSERT_EQ(ParkedUnderSam(till), "1");
  const std::string held = till.Value("SELECT id FROM held_sales");
  EXPECT_EQ(till.Value("SELECT line_count FROM held_sales"), "2");
  EXPECT_EQ(till.Value("SELECT json_extract(payload, '$.lines[1].qty') FROM held_sales"), "0.5");
  Reply strip = till.Do("GET", "/ui/held");
  EXPECT_TRUE(std::regex_search(strip.body, std::regex("Sam, open at [0-9]{2}:[0-9]{2} when the till stopped")))
      << strip.body;
  Reply basket = till.Do("GET", "/ui/basket");
  EXPECT_EQ(basket.body.find("Flat white"), std::string::npos) << "the next person starts on an empty basket";

  // The cashier takes it up again: both lines, the apples by their weight.
  Reply resumed = till.Do("POST", "/api/pos/resume", Encode({{"id", held}}), {"HX-Request: true"});
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_NE(resumed.body.find("Flat white"), std::string::npos) << resumed.body;
  EXPECT_NE(resumed.body.find("Apples"), std::string::npos) << resumed.body;
  EXPECT_EQ(till.Value("SELECT COUNT(*) FROM held_sales"), "0");

  // Killed as a power cut kills it, once the resumed sale is on disk.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return till.Value("SELECT CAST(COUNT(*) AS TEXT) FROM kept_basket_lines") == "2";
  })) << till.Output();
  till.Kill();
  till.Start();
  ASSERT_NO_FATAL_FAILURE(SignIn(till));
  EXPECT_EQ(till.Value("SELECT id FROM held_sales"), held) << "a resumed order comes back under its own id";
  EXPECT_EQ(till.Value("SELECT line_count FROM held_sales"), "2");

  // A sale stored just before the kill is not found again as one still open.
  ASSERT_EQ(till.Do("POST", "/api/pos/resume", Encode({{"id", held}}), {"HX-Request: true"}).status, 200);
  Reply paid = till.Do("POST", "/api/pos/tender", "{}", {"HX-Request: true", "Content-Type: application/json"});
  ASSERT_EQ(paid.status, 200) << paid.body;
  till.Kill();
  till.Start();
  EXPECT_EQ(till.Value("SELECT COUNT(*) FROM sales"), "1");
  EXPECT_EQ(till.Value("SELECT COUNT(*) FROM held_sales"), "0") << till.Output();
  till.Stop();
}

}  // namespace
}  // namespace cv::e2e
