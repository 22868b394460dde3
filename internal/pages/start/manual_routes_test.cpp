// The manual's "?" marks against the whole route table.
#include <regex>

#include "internal/assets/tree.h"
#include "internal/auth/router.h"
#include "internal/help/manual.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/start/init.h"
#include "internal/settings/store.h"

namespace cv::pages::start {
namespace {

class ManualRoutes : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  }
};

// Every route a shipped topic claims, in any language, is a page the route
// table serves itself (not one that only the sale screen's catch-all "/"
// answers), so no screen's "?" is left pointing at a topic of a page that
// was renamed.
TEST_F(ManualRoutes, EveryClaimedRouteIsAServedPage) {
  auth::Router router;
  registerRoutes(router, {deps_, devices_, plugins_, links_, sale_services_});
  ASSERT_TRUE(router.Err()) << router.Err().error().message();
  auto lib = help::Load(assets::Embedded(), "help");
  ASSERT_TRUE(lib) << lib.error().message();
  const std::regex placeholder(R"(\{[^/]*\})");
  for (const char* lang : {"en", "ar", "fa", "tr"}) {
    for (const auto& section : lib->Tree(lang)) {
      for (const auto& topic : section.Topics) {
        for (const auto& route : topic->Routes) {
          SCOPED_TRACE(std::string(lang) + "/" + topic->ID + ": " + route);
          auto served = router.Lookup("GET", std::regex_replace(route, placeholder, "x"));
          EXPECT_EQ(served.status, 200);
          std::string pattern = served.pattern.substr(served.pattern.find('/'));
          EXPECT_EQ(std::regex_replace(pattern, placeholder, "{}"), std::regex_replace(route, placeholder, "{}"));
        }
      }
    }
  }
}

}  // namespace
}  // namespace cv::pages::start
