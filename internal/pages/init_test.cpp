// The page layer's route table registers cleanly, and a route that conflicts
// with one of it is refused with both patterns named, which stops the start.
#include "internal/pages/init.h"

#include "internal/auth/router.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/users.h"

namespace cv::pages {
namespace {

class RouteTableTest : public testing::PagesTest {};

TEST_F(RouteTableTest, AConflictingRouteStopsTheStartWithBothPatternsNamed) {
  {
    auth::Router router;
    registerRoutes(router, deps_);
    ASSERT_TRUE(router.Err()) << router.Err().error().message();
  }
  const http::Handler any = [](http::ResponseWriter&, http::Request&) {};
  struct Case {
    const char* what;
    std::function<void(auth::Router&)> add;
    std::string refusal;
  } cases[] = {
      {"a family registered twice", [this](auth::Router& r) { registerUsers(r, deps_, *deps_.AuthSvc); },
       R"(pattern "GET /users" conflicts with pattern "GET /users": both match the same requests)"},
      {"a route neither more nor less specific than the staff routes",
       [&](auth::Router& r) { r.Handle("POST /api/users/import/{step}", any, auth::kSignedInRoute); },
       R"(pattern "POST /api/users/import/{step}" conflicts with pattern "POST /api/users/{id}/pin": both match )"
       "some requests and neither is more specific"},
      {"a path that would be public under one method and not another",
       [&](auth::Router& r) { r.Handle("POST /login", any, auth::kSignedInRoute); },
       R"(pattern "POST /login" declares another access than pattern "GET /login" for the same path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auth::Router router;
    registerRoutes(router, deps_);
    c.add(router);
    auto err = router.Err();
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().message().starts_with(c.refusal)) << err.error().message();
    // The route table still serves what it registered first.
    EXPECT_EQ(router.PolicyFor("GET", "/login").access, auth::Access::kPublic);
  }
}

}  // namespace
}  // namespace cv::pages
