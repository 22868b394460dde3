// The signer's upkeep over a real database: the re-sign queue of earlier
// versions dropped once with what it held, and the missing-signer check of a
// market that must sign.
#include "internal/pages/signing/fiscal_upkeep.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/dbtest/log_capture.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/plugin_rows_test.h"
#include "internal/settings/store.h"

namespace cv::pages::signing {
namespace {

class FiscalUpkeepTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  }
  // The assertion ends only this helper: a failed statement fails the test, but the test body
  // still goes on to its next line.
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // Keeps a key that was never written (nullopt) apart from one stored as an empty string; the
  // drop test relies on the difference.
  std::optional<std::string> Stored(std::string_view key) { return deps_.Settings->Get(ctx_, key).value(); }
  // An active plug-in hooking the ask, in the install state given.
  void Hooked(const std::string& id, const std::string& install_state, std::string_view event = "fiscal.sign.ask") {
    testing::InsertHookedPlugin(fx_->db(), id, id, "1.0.0", install_state, {event});
  }
};

TEST_F(FiscalUpkeepTest, TheOldReSignQueueIsDroppedOnce) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::string warning;  // "" for none
  };
  // The counts in the warnings follow from the stored text: two array elements give 2, and "not
  // json" is 8 characters long. The blank case holds two spaces, which trimming reduces to
  // nothing.
  const std::vector<Case> cases = {
      {"two queued sales", R"([{"sale_id":"s-1"},{"sale_id":"s-2"}])", "dropping 2 queued re-sign entries"},
      {"text that is not a list", "not json", "unparseable re-sign queue of 8 bytes"},
      {"blank", "  ", ""},
      {"never written", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the case before left behind; without it "never written" would find the blank
    // value of its predecessor.
    Exec("DELETE FROM settings WHERE key = 'fiscal.pending_sign_retries'");
    if (c.stored) {
      ASSERT_TRUE(deps_.Settings->Set(ctx_, "fiscal.pending_sign_retries", *c.stored));
    }
    dbtest::LogCapture log;
    dropStaleFiscalSignRetryQueue(ctx_, deps_);
    // The two warnings are worded differently, one naming the "re-sign queue" and the other
    // "re-sign entries". Merging both matches lets the size check below prove that exactly one of
    // them was logged.
    auto warned = log.Matching("re-sign queue");
    auto entries = log.Matching("re-sign entries");
    warned.insert(warned.end(), entries.begin(), entries.end());
    if (c.warning.empty()) {
      EXPECT_TRUE(warned.empty());
      // A blank value stays as it was, two spaces and all, because the function returns before its
      // write.
      EXPECT_EQ(Stored("fiscal.pending_sign_retries"), c.stored);
      continue;
    }
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(c.warning), std::string::npos) << warned[0];
    EXPECT_EQ(Stored("fiscal.pending_sign_retries"), "");
    dbtest::LogCapture again;
    // This run reads the empty string the first run stored and stops at the blank check.
    dropStaleFiscalSignRetryQueue(ctx_, deps_);
    EXPECT_TRUE(again.Matching("re-sign").empty()) << "once emptied, nothing more is said";
  }
}

TEST_F(FiscalUpkeepTest, AMarketThatMustSignWithoutAWorkingSigner) {
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "fiscal.system_of_record", "1"));
  EXPECT_TRUE(missingFiscalSigner(ctx_, deps_, "TR").value()) << "no plug-in hooks the ask";
  Hooked("tse-tr", "installed");
  EXPECT_FALSE(missingFiscalSigner(ctx_, deps_, "TR").value());
  // The hook lookup takes no country, so the one hooked plug-in counts for this market too.
  EXPECT_FALSE(missingFiscalSigner(ctx_, deps_, " de ").value());
  Exec("UPDATE plugins SET install_state = 'broken' WHERE id = 'tse-tr'");
  EXPECT_TRUE(missingFiscalSigner(ctx_, deps_, "TR").value()) << "a broken signer signs nothing";

  ASSERT_TRUE(deps_.Settings->Set(ctx_, "fiscal.system_of_record", "false"));
  EXPECT_FALSE(missingFiscalSigner(ctx_, deps_, "TR").value()) << "a shop that records elsewhere needs none";

  Exec("DROP TABLE plugin_hooks");
  // The role has to be switched back on, or the check would return false before it ever reached
  // the dropped table.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "fiscal.system_of_record", "1"));
  EXPECT_FALSE(missingFiscalSigner(ctx_, deps_, "TR")) << "a read error is the screen's to show";
  // Taking the value here works only because the country check returns before the registry read
  // that now fails.
  EXPECT_FALSE(missingFiscalSigner(ctx_, deps_, "GB").value()) << "a market without obligations reads nothing";
}

// Only a market whose takeaway rates a plug-in switches needs a working tax
// plug-in; the country is read trimmed and in any case.
TEST_F(FiscalUpkeepTest, AMarketThatSwitchesTaxRatesWithoutAWorkingTaxPlugIn) {
  // No system-of-record setting is stored in this test: the tax check does not depend on it,
  // unlike the signer check.
  EXPECT_TRUE(missingTaxRateSwitcher(ctx_, deps_, "DE").value()) << "no plug-in hooks the ask";
  EXPECT_TRUE(missingTaxRateSwitcher(ctx_, deps_, " de ").value());
  EXPECT_FALSE(missingTaxRateSwitcher(ctx_, deps_, "TR").value()) << "a market without the obligation";
  Hooked("tax-de", "installed", "tax.rate.ask");
  EXPECT_FALSE(missingTaxRateSwitcher(ctx_, deps_, "DE").value());
  Exec("UPDATE plugins SET install_state = 'broken' WHERE id = 'tax-de'");
  EXPECT_TRUE(missingTaxRateSwitcher(ctx_, deps_, "de").value()) << "a broken plug-in switches nothing";
  // The install state goes back to "installed" so that the inactive flag alone accounts for the
  // result.
  Exec("UPDATE plugins SET install_state = 'installed', is_active = 0 WHERE id = 'tax-de'");
  EXPECT_TRUE(missingTaxRateSwitcher(ctx_, deps_, "DE").value()) << "an inactive plug-in switches nothing";

  Exec("DROP TABLE plugin_hooks");
  // Here the Result itself is tested, and false means an error; the next check looks at the value
  // inside a successful one.
  EXPECT_FALSE(missingTaxRateSwitcher(ctx_, deps_, "DE")) << "a read error is the screen's to log";
  EXPECT_FALSE(missingTaxRateSwitcher(ctx_, deps_, "GB").value()) << "a market without obligations reads nothing";
}

}  // namespace
}  // namespace cv::pages::signing
