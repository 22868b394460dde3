// The fiscal rules as the till applies them over a real database: the
// customer-documents rule of the shop's country, built in or the shop's own,
// and a failed read that allows documents with a line in the log.
#include "internal/pages/signing/fiscal_gate.h"

#include <gtest/gtest.h>

#include "internal/dbtest/log_capture.h"
#include "internal/pages/pages_fixture_test.h"

namespace cv::pages::signing {
namespace {

class FiscalGateTest : public testing::PagesTest {};

TEST_F(FiscalGateTest, CustomerDocumentsOfTheShopsCountry) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE country_settings SET shadow_customer_documents = 'forbidden' "
                                   "WHERE code = 'FR'"));
  struct Case {
    std::string country;
    bool forbidden;
  };
  for (const Case& c : std::vector<Case>{{"PT", true}, {" pt", true}, {"fr", true}, {"GB", false}, {"ZZ", false}}) {
    SCOPED_TRACE(c.country);
    deps_.UpdateState([&](RuntimeState& s) { s.Country = c.country; });
    EXPECT_EQ(customerDocumentsForbidden(ctx_, deps_), c.forbidden);
  }
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DROP TABLE country_settings"));
  deps_.UpdateState([](RuntimeState& s) { s.Country = "FR"; });
  dbtest::LogCapture log;
  EXPECT_FALSE(customerDocumentsForbidden(ctx_, deps_)) << "a failed read never withholds documents";
  EXPECT_EQ(log.Matching("pages.customerDocumentsSuppressed: read shadow_customer_documents for FR").size(), 1u);
  deps_.UpdateState([](RuntimeState& s) { s.Country = "PT"; });
  EXPECT_TRUE(customerDocumentsForbidden(ctx_, deps_)) << "the built-in rule needs no read";
}

}  // namespace
}  // namespace cv::pages::signing
