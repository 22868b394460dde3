#pragma once
// The import screens' tests: the page fixture with a settings store, the
// package's routes on the router, and the join step the page asks in the
// test's hands.

#include <atomic>
#include <string>
#include <string_view>

#include "internal/pages/importscreens/catalog_export.h"
#include "internal/pages/importscreens/import_page.h"
#include "internal/pages/importscreens/sample_data.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::importscreens::testing {

class ImportTest : public pages::testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerImportPage(router_, deps_, [this](const Context&, const Deps&) { return join_step_.load(); });
    registerSampleData(router_, deps_);
    registerCatalogExport(router_, deps_);
    Serve();
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  int64_t Count(const std::string& sql) {
    return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1);
  }
  void Set(std::string_view key, std::string_view value) { ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value)); }
  // The manager's role without the permission action.
  void Revoke(std::string_view action) {
    Exec("UPDATE role_permissions SET granted = 0 WHERE role = 'manager' AND action = '" + std::string(action) + "'");
  }
  // What a same-origin browser sends with a button's post.
  std::vector<std::string> SameOrigin() { return {"Origin: " + Origin(), "Sec-Fetch-Site: same-origin"}; }
  static std::string Msg(std::string_view key) { return l10n::T("en", key).str(); }

  std::atomic<JoinStep> join_step_{JoinStep::kNone};
};

}  // namespace cv::pages::importscreens::testing
