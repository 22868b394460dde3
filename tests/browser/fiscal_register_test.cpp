// The German fiscal register screen in a real browser: the entries grouped by
// location, the search, a refused and an accepted new entry in the dialog, an
// entry opened read-only and taken out of service, and a location's address.
#include <gtest/gtest.h>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/clock/clock.h"
#include "internal/fiscal/register_de.h"
#include "internal/pages/deps.h"
#include "internal/pages/fiscalscreens/fiscal_register.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "tests/browser/signed_in_pages.h"

namespace cv {
namespace fiscal_register_flow {

// Seeds locations, registers and register entries, lets fiscal_register.js work the screen, then
// reads back what the page changed. Entries are made through the store and not by SQL, with dates
// counted back from the current time. The fixture brings the router, the dependencies and the
// manager's token, and the screen's routes must be on the router before the pages run. The counts
// at the end add the seeded entries to what the script does, so a change to either side changes
// them.
class FiscalRegisterBrowser : public browsertest::SignedInPages {};

TEST_F(FiscalRegisterBrowser, FiscalRegister) {
  // Locations come first because the registers refer to them by id. The rows cover a register with
  // no location, an inactive one and a location with no address. Running the statements one at a
  // time lets a failure name its SQL.
  for (const char* sql :
       {"INSERT INTO stock_locations (id, name, address_street, address_postcode, address_city) VALUES "
        "('loc-mitte', 'Filiale Mitte', 'Friedrichstraße 12', '10117', 'Berlin'), ('loc-ost', 'Filiale Ost', NULL, "
        "NULL, NULL)",
        "INSERT INTO registers (id, name, location_id, is_active) VALUES ('reg-1', 'Kasse 1', 'loc-mitte', 1), "
        "('reg-2', 'Kasse 2', 'loc-ost', 1), ('reg-3', 'Tablet Terrasse', NULL, 1), ('reg-old', 'Alte Kasse', "
        "'loc-mitte', 0)"}) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql;
  }
  Time now = clock::Now();
  // All dates are counted from the one now taken above, in steps of 24 hours. Zero padding gives
  // the form 2026-03-05.
  auto day = [&](int days_ago) {
    CivilTime c = Civil(now - std::chrono::hours(24 * days_ago), 0);
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  };
  fiscal::FiscalRegisterDEStore store;
  // Returns the new entry's id, or an empty string when the store refuses it. The check is an
  // EXPECT because a fatal assertion cannot be used in a function that returns a value.
  auto add = [&](const char* reg, const char* tse, int days_ago) {
    auto id = store.Create(ctx_, fx_->db(),
                           {.RegisterID = reg, .EasType = "Tablet-/App-Kassen-Systeme", .EasSoftware = "Corvane 4.2",
                            .EasSerial = std::string("EAS-") + reg, .TSESerial = tse,
                            .TSECertificationID = "BSI-K-TR-0490-2021", .TSEType = "Cloud-TSE",
                            .AcquiredOn = day(days_ago), .CommissionedOn = day(days_ago)});
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  };
  add("reg-1", "TSE-7731-A", 90);
  add("reg-old", "TSE-1200-X", 400);
  // The inner call creates the entry first and hands over its id. It was commissioned 200 days ago
  // and ends 5 days ago, so one entry is already out of service when the browser starts.
  ASSERT_TRUE(store.Decommission(ctx_, fx_->db(), add("reg-2", "TSE-5514-B", 200), day(5)));
  add("reg-3", "TSE-9902-C", 10);

  pages::fiscalscreens::registerFiscalRegisterDE(router_, deps_);
  auto [status, output] = RunPages("fiscal_register.js", {manager_token_});
  EXPECT_EQ(status, 0) << output;

  auto list = store.List(ctx_, fx_->db());
  ASSERT_TRUE(list) << list.error();
  // Four entries are seeded and the dialog's accepted one makes five, so the refused attempt must
  // leave no row.
  ASSERT_EQ(list->size(), 5u);
  int out_of_service = 0;
  // Adds one for each entry with a decommissioning date: the seeded reg-2 and the one taken out of
  // service on screen.
  for (const auto& e : *list) out_of_service += e.DecommissionedOn.has_value();
  EXPECT_EQ(out_of_service, 2);
  // This address was seeded as NULL, so the street can only have come from the page.
  auto street = fx_->db().QueryRow(ctx_, "SELECT address_street FROM stock_locations WHERE id = 'loc-ost'").Get<std::string>();
  EXPECT_EQ(street.value_or(""), "Warschauer Straße 5");
}

}  // namespace fiscal_register_flow
}  // namespace cv
