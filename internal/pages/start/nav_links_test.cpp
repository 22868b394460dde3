// The links of the rail, the menu and the administration panel against the
// whole route table of the started page layer: a screen that is not built
// has no link anywhere, and every link shown opens a page.
#include <regex>
#include <set>

#include "internal/config/config.h"
#include "internal/render/fake_page_rules_test.h"
#include "internal/pages/deps.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/start/init.h"
#include "internal/render/rail.h"
#include "internal/settings/store.h"
#include "internal/tasks/group.h"
#include "internal/uislot/slot.h"

namespace cv::pages::start {
namespace {

class NavLinks : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    settings::Store store(fx_->db());
    for (auto [key, value] : {std::pair{"setup.completed", "true"}, {"store.name", "Corner Shop"}, {"till.name", "Front"}}) {
      ASSERT_TRUE(store.Set(ctx_, key, value));
    }
    auto [service_ctx, cancel] = WithCancel(Context{});
    service_ctx_ = service_ctx;
    cancel_ = cancel;
    auto started = Init(ctx_, service_ctx_, cfg_, nullptr, deps_.Db, wg_);
    ASSERT_TRUE(started) << started.error().message();
    started_ = std::move(*started);
    server_ = std::make_unique<http::testing::TestServer>(started_.handler);
  }
  void TearDown() override {
    server_.reset();
    cancel_();
    EXPECT_TRUE(wg_.WaitFor(std::chrono::seconds(10)));
    render::UsePageRules(nullptr);
    PagesTest::TearDown();
  }

  // The page links of body: every href to a path of the till, the static
  // files and stylesheets aside, without their fragment.
  static std::set<std::string> PageLinks(const std::string& body) {
    static const std::regex href(R"re(href="(/[^"#]*)[^"]*")re");
    std::set<std::string> out;
    for (std::sregex_iterator it(body.begin(), body.end(), href), end; it != end; ++it) {
      std::string link = (*it)[1];
      if (link.starts_with("/public/") || link.starts_with("/themes/")) continue;
      out.insert(link);
    }
    return out;
  }

  config::Config cfg_;
  Context service_ctx_;
  tasks::Group wg_;
  std::function<void()> cancel_ = [] {};
  InitResult started_;
};

TEST_F(NavLinks, EveryLinkOfTheRailMenuAndPanelOpensAPageOfItsOwn) {
  auto routes = started_.deps->Routes;
  ASSERT_TRUE(routes);
  auto served = [&](std::string_view href) { return routes->Serves(href); };
  EXPECT_TRUE(served("/plugins"));
  EXPECT_TRUE(served("/orders"));

  struct Role {
    std::string name, token;
  } roles[] = {{"cashier", cashier_token_}, {"manager", manager_token_}, {"admin", admin_token_}};
  for (const Role& role : roles) {
    SCOPED_TRACE(role.name);
    std::set<std::string> links;
    for (std::string page : {"/", "/menu", "/admin", "/ui/session-chip"}) {
      auto res = Get(page, role.token);
      if (page == "/admin" && res.status == 403) continue;  // a cashier has no panel
      ASSERT_EQ(res.status, 200) << page << ": " << res.body.substr(0, 300);
      for (const auto& link : PageLinks(res.body)) links.insert(link);
    }
    EXPECT_FALSE(links.empty());
    for (const auto& link : links) {
      EXPECT_TRUE(served(link)) << link << " is shown but no route of its own serves it";
      EXPECT_NE(Get(link, role.token).status, 404) << link;
    }
    // Each entry of the core rail and menu shows only where its page is built.
    for (const auto* slot : {&uislot::CoreRail(), &uislot::CoreMenu()}) {
      for (const auto& entry : *slot) {
        if (!served(entry.Href)) {
          EXPECT_FALSE(links.contains(entry.Href)) << entry.Href << " is not built";
        }
      }
    }
  }
}

}  // namespace
}  // namespace cv::pages::start
