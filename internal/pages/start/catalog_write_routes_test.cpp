// The catalogue write-through table against the whole route table: a main
// till replays a forwarded write only through the handler of the row's own
// pattern, so a row that the route registered under another pattern (one
// without its method, say) would be refused as "not_supported_via_sync" on
// every till that follows a main till.
#include <regex>

#include "internal/auth/router.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/start/init.h"
#include "internal/settings/store.h"

namespace cv::pages::start {
namespace {

class CatalogWriteRoutes : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  }
};

TEST_F(CatalogWriteRoutes, EveryForwardedRowIsServedByItsOwnPattern) {
  auth::Router router;
  registerRoutes(router, {deps_, devices_, plugins_, links_, sale_services_});
  ASSERT_TRUE(router.Err()) << router.Err().error().message();
  const std::regex placeholder(R"(\{[^/]*\})");
  ASSERT_FALSE(catalogsync::Routes().empty());
  for (const auto& row : catalogsync::Routes()) {
    const std::string pattern(row.Pattern);
    SCOPED_TRACE(pattern);
    const size_t space = pattern.find(' ');
    ASSERT_NE(space, std::string::npos) << "a row names its method";
    const std::string method = pattern.substr(0, space);
    const std::string path = std::regex_replace(pattern.substr(space + 1), placeholder, "x1");
    auto served = router.Lookup(method, path);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.pattern, pattern);
    auto resolved = catalogsync::Resolve(method, path, nullptr);
    ASSERT_TRUE(resolved.found());
    EXPECT_EQ(resolved.route->Pattern, row.Pattern) << "the row a forwarded write resolves to";
  }
}

}  // namespace
}  // namespace cv::pages::start
