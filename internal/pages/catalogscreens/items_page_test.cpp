/*
 * Checks the items screen, which puts a rail of sections beside a panel filled with the first
 * visible section, and the list of sections behind that rail. The page tests register the routes
 * they need and then serve, so a section without a route shows as disabled. Amendments can hide,
 * reorder or rename sections. The last test applies them directly, without a server.
 */
#include "internal/config/embedded_catalogue_test.h"
#include "internal/pages/items_page.h"

#include <gtest/gtest.h>

#include "internal/pages/catalogscreens/catalog_page.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"
#include "tests/support/log_capture.h"

namespace cv::pages::catalogscreens {
namespace {

// Routes are left to each test, because which sections are served is part of what is being tested.
// They must be registered before Serve.
class ItemsPageTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  }
  // Replaces the whole list at once, since the shared one is constant. The next page request sees
  // it, even after Serve.
  void Amend(std::vector<uislot::Amendment> a) {
    deps_.ItemsAmendments = std::make_shared<const std::vector<uislot::Amendment>>(std::move(a));
  }
  // Counts matches by searching again one character after each hit, so overlapping ones count too.
  static size_t Count(const std::string& body, const std::string& needle) {
    size_t n = 0;
    for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(ItemsPageTest, EmbedsTheFirstSectionBesideTheRail) {
  registerCatalog(router_, deps_, plugins_, sale_services_);
  registerItemsPage(router_, deps_);
  Serve();
  auto page = Get("/items", manager_token_);
  ASSERT_EQ(page.status, 200) << page.body;
  // The rail has a fixed id, so a second copy within the page would make later swaps ambiguous.
  EXPECT_EQ(Count(page.body, "<nav id=\"items-rail\""), 1u) << "the embedded section sends no rail copy of its own";
  // The opening tags are matched as one string, which proves that nothing stands between the panel
  // and the catalogue's fragment.
  EXPECT_NE(page.body.find("<div id=\"items-panel\" class=\"items-panel\" data-testid=\"items-panel\"><section class=\"catalog-page\""),
            std::string::npos)
      << "the catalogue's fragment fills the panel";
  EXPECT_NE(page.body.find("items-rail-row is-current\" href=\"/catalog\""), std::string::npos);
  EXPECT_EQ(Count(page.body, "is-disabled"), 2u) << "sections not served yet (categories, inventory) wait as coming soon";

  // The catalogue swapped into the panel brings the rail along, itself current.
  auto swap = Get("/catalog", manager_token_, {"HX-Request: true"});
  ASSERT_EQ(swap.status, 200);
  EXPECT_NE(swap.body.find("id=\"items-rail\" class=\"items-rail\" aria-label=\"Items\" data-testid=\"items-rail\" hx-swap-oob=\"true\""),
            std::string::npos)
      << swap.body.substr(0, 300);
  EXPECT_NE(swap.body.find("is-current\" href=\"/catalog\""), std::string::npos);
  EXPECT_EQ(swap.body.find("<html"), std::string::npos);

  EXPECT_EQ(Get("/items", cashier_token_).status, 403);
}

TEST_F(ItemsPageTest, AFailingSectionShowsTheErrorCardInThePanel) {
  // Stands in for a section that breaks: it always answers 500, with a body that must turn up in
  // the log.
  router_.Handle("/categories", [](http::ResponseWriter& w, http::Request&) { http::PlainError(w, "broken", 500); },
                 auth::kSignedInRoute);
  registerCatalog(router_, deps_, plugins_, sale_services_);
  registerItemsPage(router_, deps_);
  Serve();
  // Hiding the catalogue moves the failing section to the front, so it is the one the page embeds.
  Amend({{.PluginID = "p", .Slot = "items", .Key = "/catalog", .Hide = true}});
  http::testing::CurlResult page;
  std::string logged = testsupport::Logged([&] { page = Get("/items", manager_token_); });
  // The failure stays within the panel: the page itself still answers 200, with its rail intact.
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("items-rail-row is-current\" href=\"/categories\""), std::string::npos)
      << "with the catalogue hidden the categories come first";
  EXPECT_NE(page.body.find("<div class=\"card\" style=\"color: var(--danger)\">"), std::string::npos);
  EXPECT_NE(logged.find("items panel: embedding /categories failed (code 500): broken"), std::string::npos) << logged;
}

TEST(ItemsNav, AmendmentsReorderHideAndRelabel) {
  auto cat = config::testing::EmbeddedCatalogue();
  ASSERT_TRUE(cat);
  // Resolve checks new labels against the loaded translations, so these must be in place first.
  l10n::InitI18n(*cat, "en");
  // Flattens each section to "address=label key", so that order and labels are compared in one go.
  auto names = [](const std::vector<itemsnav::Section>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.Href + "=" + x.NameKey);
    return out;
  };
  EXPECT_EQ(names(itemsnav::Resolve("en", {})),
            (std::vector<std::string>{"/catalog=nav.catalog", "/categories=items.categories.name",
                                      "/inventory=items.inventory.name", "/modifiers=items.modifiers.name",
                                      "/catalog/option-sets=items.option_sets.name"}));
  // Order 50 brings the inventory to the front and the modifiers drop out, leaving four of five.
  // "no.such.key" has no translation, so the catalogue keeps "nav.catalog", while "nav.items" has
  // one and replaces the categories' label.
  auto amended = itemsnav::Resolve("en", {{.Slot = "items", .Key = "/inventory", .Order = 50},
                                          {.Slot = "items", .Key = "/modifiers", .Hide = true},
                                          {.Slot = "items", .Key = "/catalog", .LabelKey = "no.such.key"},
                                          {.Slot = "items", .Key = "/categories", .LabelKey = "nav.items"}});
  EXPECT_EQ(names(amended), (std::vector<std::string>{"/inventory=items.inventory.name", "/catalog=nav.catalog",
                                                      "/categories=nav.items",
                                                      "/catalog/option-sets=items.option_sets.name"}))
      << "an untranslated new label keeps the former one";
  // The translations are shared by the whole process, so they are reset for the tests that follow.
  l10n::ResetI18nForTest();
}

}  // namespace
}  // namespace cv::pages::catalogscreens
