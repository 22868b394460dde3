// The sale screen's tile grid on its own, in a real browser: the grid of a
// small shop in each browsing mode and in the designer's edit mode, in
// English and Arabic at both window sizes. Tiles are finger-sized, labels
// never break inside a word and nothing runs off the side.
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/render/funcs.h"
#include "internal/pages/salescreen/buttons_http.h"
#include "platform/http/http.h"
#include "platform/http/request.h"
#include "tests/browser/browser_server.h"

namespace cv {
namespace grid_flow {

// Serves a page holding little more than the sale screen's tile grid, drawn from a freshly filled
// database, and has grid.js examine it. The handler is a plain function, so the database and the
// grid cache reach it through variables at namespace level, which must be ready before the script
// starts. The query parameters choose how the grid is drawn. The grid's own response is caught in
// a buffer and then placed in the page template above.
const std::map<std::string, std::string, std::less<>> kPages = {
    {"ui/pages/browser_grid.html", R"({{define "content"}}<section class="grid-host" data-testid="grid-host">{{.grid}}</section>
<div id="basket" hidden></div><div id="modifier-modal" hidden></div>{{end}})"},
};

// Borrowed from the test's database fixture, which owns it. It has to point at a live database for
// as long as RunScript may send requests.
db::DB* g_db = nullptr;
// Lives across requests, while the grid object that uses it is built anew for each page.
std::shared_ptr<tilegrid::SellScreenCache> g_cache = std::make_shared<tilegrid::SellScreenCache>(tilegrid::sellScreenCacheOptions{});

// Shared assets and layout fragments are tried first, and after them only the root path is
// answered. The address /?edit=1 gives the grid in edit mode, and mode passes a browsing mode
// through as it is written.
void Route(http::ResponseWriter& w, http::Request& r) {
  if (browsertest::ServePublic(w, r) || browsertest::ServeLayoutFragments(w, r)) return;
  if (r.path() != "/") return http::NotFound(w, r);
  std::string locale = l10n::ResolveLocale(w, r);
  // The renderer is tied to one language, so it is made per request from the locale just resolved.
  // A template that fails to load answers 500 with its message.
  auto renderer = pages::salescreen::NewLocaleRenderer("ui/layouts/base.html", "ui/pages/index.html", "ui/partials/buttons.html", locale);
  if (!renderer) return http::PlainError(w, renderer.error().message(), 500);
  // Only the exact value 1 turns editing on; a missing parameter or edit=true leaves it off.
  // SyncUnreachable follows the same parameter, so the edit page is also drawn in that state.
  pages::salescreen::ButtonsHTTP grid{.Store = tilegrid::ButtonStore(*g_db),
                       .View = std::make_shared<pages::salescreen::Renderer>(std::move(*renderer)),
                       .BrowsingMode = std::string(r.query().Get("mode")),
                       .Granted = true,
                       .EditMode = r.query().Get("edit") == "1",
                       .SyncUnreachable = r.query().Get("edit") == "1",
                       .Cache = g_cache,
                       .Locale = locale};
  // The grid writes a whole response of its own. Giving it this buffer instead of w keeps its
  // output back until the page around it is ready.
  tilegrid::bufferedResponse body;
  grid.List(body, r);
  // The grid goes in as tmpl::HTML because it is finished markup, while the title is an ordinary
  // string.
  tmpl::Value data(tmpl::Map{{"title", tmpl::Value(std::string("Grid"))},
                             {"grid", tmpl::Value(tmpl::HTML{*body.Finish().Body})}});
  render::Render("ui/pages/browser_grid.html", data)(w, r);
}

TEST(Browser, ButtonGrid) {
  auto fx = dbtest::FreshDB::MustMake();
  g_db = &fx->db();
  Context ctx;
  // The statements run in order, categories before the items that name them. The first items mix
  // the tile looks: Espresso has colour and icon, Cappuccino neither, Peppermint tea only a
  // colour, Sparkling water only an icon. Gift wrapping has no category, Seasonal muffin is
  // hidden, and long names and an Arabic one try the label wrapping. The UPDATE reaches only
  // categories present by then, so the later barber category sets its own hidden flag.
  for (std::string_view sql : {
           "INSERT INTO categories (id, name, color) VALUES ('hot', 'Hot drinks', NULL), "
           "('bakery', 'Bakery', '#b45309'), ('cold', 'Cold drinks and smoothies', NULL)",
           "UPDATE categories SET sell_screen_hidden = 0",
           "INSERT INTO items (id, sku, name, base_price, is_active, category_id, color, icon, sell_screen_hidden) VALUES "
           "('i1', 'ESP', 'Espresso', 250, 1, 'hot', '#4338ca', 'lucide:coffee', 0),"
           "('i2', 'CAP', 'Cappuccino grande', 340, 1, 'hot', NULL, NULL, 0),"
           "('i3', 'TEA', 'Peppermint tea', 220, 1, 'hot', '#0f766e', NULL, 0),"
           "('i4', 'CRO', 'Butter croissant', 180, 1, 'bakery', '#b45309', 'lucide:croissant', 0),"
           "('i5', 'BAG', 'Sesame bagel with cream cheese', 295, 1, 'bakery', NULL, NULL, 0),"
           "('i6', 'SMO', 'Strawberry smoothie', 420, 1, 'cold', '#be185d', NULL, 0),"
           "('i7', 'WAT', 'Sparkling water', 150, 1, 'cold', NULL, 'lucide:glass-water', 0),"
           "('i8', 'GFT', 'Gift wrapping', 100, 1, NULL, '#57534e', NULL, 0),"
           "('i9', 'OLD', 'Seasonal muffin', 275, 1, 'bakery', NULL, NULL, 1),"
           "('i10', 'ARB', 'كعك بالسمسم', 300, 1, 'bakery', '#7c3aed', NULL, 0)",
           // The barber shop's tools show the program's own pictures.
           "INSERT INTO categories (id, name, color, sell_screen_hidden) VALUES ('barber', 'Barber', NULL, 0)",
           "INSERT INTO items (id, sku, name, base_price, is_active, category_id, color, icon, sell_screen_hidden) VALUES "
           "('b1', 'CLP', 'Clippers', 8900, 1, 'barber', NULL, 'cv:clippers', 0),"
           "('b2', 'TRM', 'Trimmer', 5900, 1, 'barber', NULL, 'cv:trimmer', 0),"
           "('b3', 'CMB', 'Comb', 450, 1, 'barber', NULL, 'cv:comb', 0),"
           "('b4', 'BRS', 'Fade brush', 900, 1, 'barber', NULL, 'cv:hairbrush', 0),"
           "('b5', 'DST', 'Neck duster', 1200, 1, 'barber', NULL, 'cv:shaving-brush', 0),"
           "('b6', 'CPE', 'Cutting cape', 2500, 1, 'barber', NULL, 'cv:cape', 0),"
           "('b7', 'DRY', 'Hair dryer', 4900, 1, 'barber', NULL, 'cv:hair-dryer', 0),"
           "('b8', 'CHR', 'Styling chair', 39900, 1, 'barber', NULL, 'cv:barber-chair', 0),"
           "('b9', 'POM', 'Matte pomade', 1450, 1, 'barber', NULL, 'cv:pomade', 0)",
       }) {
    auto st = fx->db().Exec(ctx, sql);
    ASSERT_TRUE(st) << sql << ": " << st.error();
  }
  browsertest::TestPages test_pages(kPages);
  auto [status, output] = browsertest::RunScript(&Route, "grid.js");
  // An EXPECT, so the pointer below is cleared even when the script fails.
  EXPECT_EQ(status, 0) << output;
  // The fixture and its database go away at the end of this test, and the global must not keep
  // pointing at them.
  g_db = nullptr;
}

}  // namespace grid_flow
}  // namespace cv
