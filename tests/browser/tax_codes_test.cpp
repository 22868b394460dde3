// The tax codes screen in a real browser, for a German shop: the codes with
// their rates, a code created, one refused by the German rate rule, one
// edited, a rename onto another code refused, and one deactivated.
#include <gtest/gtest.h>

#include "internal/pages/catalogscreens/tax_codes_page.h"
#include "tests/browser/signed_in_pages.h"

namespace cv {
namespace tax_codes_flow {

class TaxCodesBrowser : public browsertest::SignedInPages {};

TEST_F(TaxCodesBrowser, TaxCodes) {
  deps_.UpdateState([](pages::RuntimeState& s) { s.Country = "DE"; });
  for (const char* sql :
       {"DELETE FROM tax_codes",
        "INSERT INTO tax_codes (id, name, rate_basis_points, takeaway_rate_basis_points, is_active) VALUES "
        "('tc-std', 'Standard', 1900, 700, 1), ('tc-red', 'Reduced', 700, NULL, 1), "
        "('tc-farm', 'Farm produce', 1070, NULL, 0)"}) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql;
  }

  pages::catalogscreens::registerTaxCodes(router_, deps_);
  auto [status, output] = RunPages("tax_codes.js", {manager_token_});
  EXPECT_EQ(status, 0) << output;

  // What the screen showed is what the till stored.
  auto codes = fx_->db()
                   .QueryRow(ctx_, "SELECT group_concat(c, ' ') FROM (SELECT name || '=' || rate_basis_points || '/' || "
                                  "coalesce(takeaway_rate_basis_points, '-') || '/' || is_active AS c FROM tax_codes "
                                  "ORDER BY name)")
                   .Get<std::string>();
  ASSERT_TRUE(codes) << codes.error();
  EXPECT_EQ(*codes,
            "Eat-in food=1900/700/1 Farm produce=1070/-/0 Reduced rate=700/-/1 Standard=1900/700/0");
}

}  // namespace tax_codes_flow
}  // namespace cv
