// The quick-button routes on the real server: one table of who asks what and
// the answer the pages rely on, paging of a large catalogue, step-up with a
// manager's PIN and its audit row, and the grid following a change made
// behind the server.

#include "internal/pages/fake_deps_parts_test.h"
#include "internal/auth/quick_pin_test.h"
#include "internal/pages/salescreen/buttons_api.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"
#include "tests/support/eventually.h"

namespace cv::pages::salescreen {
namespace {

// The small shop every till of these tests starts with.
constexpr std::string_view kShop[] = {
    R"(INSERT INTO categories (id, name) VALUES ('drinks', 'Drinks'))",
    R"(INSERT INTO items (id, sku, name, base_price, is_active, category_id, sell_screen_hidden) VALUES
      ('cola', 'COLA', 'Cola', 150, 1, 'drinks', 0),
      ('tea', 'TEA', 'Tea', 120, 1, 'drinks', 0),
      ('bun', 'BUN', 'Bun', 90, 1, NULL, 0),
      ('secret', 'SEC', 'Secret', 50, 1, NULL, 1))",
};

class ButtonsAPITest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    for (std::string_view sql : kShop) Exec(sql);
    SetMode("strip_overflow");
    registerButtonsAPI(router_, deps_, sale_services_);
    Serve();
  }
  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = fx_->db().Exec(ctx_, sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  void SetMode(std::string mode) {
    deps_.UpdateState([&](RuntimeState& s) { s.BrowsingMode = mode; });
  }
  const std::string& TokenOf(std::string_view who) {
    if (who == "cashier") return cashier_token_;
    if (who == "manager") return manager_token_;
    return admin_token_;
  }
  int64_t Int(std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).template Get<int64_t>().value_or(-1); }
  // With the bun, 450 items of no category on the sale screen: one arranged
  // as a quick button under its own label, one in a retired category. Their
  // codes in the grid's order: the quick button, the bun, the rest by name.
  std::vector<std::string> AddProducts() {
    Exec("INSERT INTO categories (id, name, is_active) VALUES ('gone', 'Gone', 0)");
    for (int i = 0; i < 449; ++i) {
      Exec("INSERT INTO items (id, sku, name, base_price, is_active, category_id) VALUES (?, ?, ?, 1, 1, ?)",
           fmt::format("p{:03}", i), fmt::format("P{:03}", i), fmt::format("Product {:03}", i),
           i == 100 ? std::optional<std::string>("gone") : std::nullopt);
    }
    Exec("INSERT INTO shortcut_buttons (barcode, label, item_id, sort_order) VALUES ('P300', 'Our special', 'p300', 0)");
    std::vector<std::string> codes{"P300", "BUN"};
    for (int i = 0; i < 449; ++i) {
      if (i != 300) codes.push_back(fmt::format("P{:03}", i));
    }
    return codes;
  }
};

TEST_F(ButtonsAPITest, RoutesAnswerWhoMayAskWhat) {
  struct Case {
    std::string what, method, path, who;
    std::vector<std::pair<std::string, std::string>> form;
    long status;
    std::string header;  // "Name: value" that must be present ("Name:" for any value)
    std::string body;    // a marker the body holds
  } cases[] = {
      {"a cashier gets the grid", "GET", "/ui/buttons", "cashier", {}, 200, "X-CV-Sell-Version:", "data-code=\"COLA\""},
      {"hidden items are off the sale screen", "GET", "/ui/buttons", "manager", {}, 200, "", "data-code=\"BUN\""},
      {"edit mode needs the catalogue right", "GET", "/ui/buttons?mode=edit", "cashier", {}, 403, "", "Manager or admin"},
      {"edit mode for a manager lists hidden items", "GET", "/ui/buttons?mode=edit", "manager", {}, 200, "", "<span dir=\"auto\">Secret</span>"},
      {"the version probe", "GET", "/ui/buttons/version", "cashier", {}, 200, "Cache-Control: no-store", "\"version\":"},
      {"the category popup", "GET", "/ui/buttons/category?id=drinks", "cashier", {}, 200, "", "data-code=\"TEA\""},
      {"the sale-screen search", "GET", "/ui/buttons/search?q=te", "cashier", {}, 200, "", "data-code=\"TEA\""},
      {"a designer search of two letters only hints", "GET", "/api/buttons/search?q=%20te%20", "manager", {}, 200, "", "results muted"},
      {"a designer search of a word", "POST", "/api/buttons/search", "manager", {{"search", "cola"}}, 200, "", "data-item-id=\"cola\""},
      {"GET on a write changes nothing", "GET", "/api/buttons/unhide-all", "manager", {}, 405, "Allow: POST", ""},
      {"GET on hide", "GET", "/api/buttons/hide?itemId=cola", "manager", {}, 405, "Allow: POST", ""},
      {"a reorder without codes", "POST", "/api/buttons/reorder", "manager", {{"codes", " , "}}, 400, "", "codes required"},
      {"a recategorize without an item", "POST", "/api/buttons/recategorize", "manager", {{"item_id", " "}}, 400, "", "item_id required"},
      {"a cashier's write asks for a PIN", "POST", "/api/buttons/hide", "cashier", {{"itemId", "cola"}}, 200, "X-CV-Response: elevation-prompt", "override_pin"},
      {"a wrong PIN asks again", "POST", "/api/buttons/hide", "cashier", {{"itemId", "cola"}, {"override_pin", "9999"}}, 200, "X-CV-Response: elevation-prompt", ""},
      {"hide of blanks", "POST", "/api/buttons/hide", "manager", {{"itemId", "  "}}, 400, "Content-Type: text/html; charset=utf-8", "<div class=\"error\">"},
      {"add without a label", "POST", "/api/buttons/add", "manager", {{"itemId", "cola"}}, 400, "", "<div class=\"error\">"},
      {"add of another item's code", "POST", "/api/buttons/add", "manager", {{"itemId", "cola"}, {"label", "C"}, {"code", "TEA"}}, 400, "", "<div class=\"error\">"},
      {"unhide-all with a manager", "POST", "/api/buttons/unhide-all", "manager", {}, 200, "HX-Trigger: buttons-changed", ""},
  };
  for (const auto& c : cases) {
    auto res = c.method == "GET" ? Get(c.path, TokenOf(c.who)) : PostForm(c.path, TokenOf(c.who), c.form);
    EXPECT_EQ(res.status, c.status) << c.what << "\n" << res.body;
    if (!c.header.empty()) {
      auto colon = c.header.find(':');
      std::string name = c.header.substr(0, colon), value = c.header.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      std::string got = res.Header(name);
      if (value.empty()) {
        EXPECT_FALSE(got.empty()) << c.what << ": no " << name;
      } else {
        EXPECT_EQ(got, value) << c.what;
      }
    }
    EXPECT_NE(res.body.find(c.body), std::string::npos) << c.what << "\n" << res.body.substr(0, 2000);
  }
  EXPECT_EQ(Int("SELECT sell_screen_hidden FROM items WHERE id = 'cola'"), 0) << "no refused write went through";
  EXPECT_EQ(Int("SELECT sell_screen_hidden FROM items WHERE id = 'secret'"), 0) << "unhide-all showed it again";
}

// A grid change the full disk stops is refused 507 with the storage text,
// which the sale screen shows, where a hidden fragment said only "couldn't
// be changed" and nothing at all where the tile badge asks.
TEST_F(ButtonsAPITest, AFullDiskIsNamedAsTheStorageFailing) {
  FillTheDiskFor("items");
  FillTheDiskFor("shortcut_buttons");
  struct Case {
    std::string name, path;
    std::vector<std::pair<std::string, std::string>> form;
  } cases[] = {
      {"hide", "/api/buttons/hide", {{"itemId", "cola"}}},
      {"unhide", "/api/buttons/unhide", {{"itemId", "secret"}}},
      {"unhide all", "/api/buttons/unhide-all", {}},
      {"add", "/api/buttons/add", {{"itemId", "tea"}, {"label", "Tea"}, {"code", "TEA"}}},
      {"remove from the grid", "/api/buttons/remove-from-grid", {{"itemId", "cola"}}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RefusedForTheDisk(PostForm(c.path, manager_token_, c.form, {"HX-Request: true"}), false)) << c.name;
  }
  EXPECT_EQ(Int("SELECT sell_screen_hidden FROM items WHERE id = 'cola'"), 0);
  EXPECT_EQ(Int("SELECT sell_screen_hidden FROM items WHERE id = 'secret'"), 1);
}

TEST_F(ButtonsAPITest, ReorderAnswersTheSharedCodeAndTheVersion) {
  // Bun's quick button takes Tea's SKU: two tiles now send TEA.
  Exec("INSERT INTO shortcut_buttons (barcode, item_id, label, sort_order) VALUES ('TEA', 'bun', 'Bun', 0)");
  auto shared = PostForm("/api/buttons/reorder", manager_token_, {{"codes", "COLA, TEA ,TEA,BUN"}});
  EXPECT_EQ(shared.status, 409);
  EXPECT_NE(shared.body.find("TEA"), std::string::npos) << shared.body;

  // Grid: TEA (Bun's button), COLA, TEA (Tea's tile). Dealing the same order back changes nothing...
  auto same = PostForm("/api/buttons/reorder", manager_token_, {{"codes", "TEA"}, {"codes", "COLA"}, {"scope", "subset"}});
  EXPECT_EQ(same.status, 204) << same.body;
  // ...while swapping the first two moves a shared code.
  auto swap = PostForm("/api/buttons/reorder", manager_token_, {{"codes", "COLA"}, {"codes", "TEA"}, {"scope", "subset"}});
  EXPECT_EQ(swap.status, 409) << swap.body;

  Exec("DELETE FROM shortcut_buttons");
  auto moved = PostForm("/api/buttons/reorder", manager_token_, {{"codes", " BUN , COLA,TEA"}});
  EXPECT_EQ(moved.status, 204) << moved.body;
  EXPECT_EQ(moved.Header("HX-Trigger"), "buttons-changed");
  EXPECT_EQ(moved.Header("X-CV-Sell-Version"), std::to_string(Int("SELECT generation FROM sell_screen_version")));
  EXPECT_EQ(Int("SELECT sort_order FROM shortcut_buttons WHERE barcode = 'BUN'"), 0);
  EXPECT_EQ(AuditRows("buttons_reorder").size(), 0u) << "a manager's own change is not an approval";

  auto none = PostForm("/api/buttons/reorder", manager_token_, {{"codes", "NOPE"}, {"scope", "subset"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_NE(none.body.find("codes required"), std::string::npos);
}

TEST_F(ButtonsAPITest, ACashiersReorderApprovedByAManagerIsAuditedOnce) {
  auto prompt = PostForm("/api/buttons/reorder", cashier_token_, {{"codes", "TEA,COLA"}, {"scope", "subset"}});
  ASSERT_EQ(prompt.status, 200);
  EXPECT_NE(prompt.body.find("value=\"TEA,COLA\""), std::string::npos) << prompt.body;
  EXPECT_NE(prompt.body.find("value=\"subset\""), std::string::npos);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM shortcut_buttons"), 0);

  auto approved = PostForm("/api/buttons/reorder", cashier_token_,
                           {{"codes", "TEA,COLA"}, {"scope", "subset"}, {"override_pin", "2222"}});
  EXPECT_EQ(approved.status, 204) << approved.body;
  auto rows = AuditRows("buttons_reorder");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);
  EXPECT_EQ(rows[0].EntityType, "shortcut_button");
}

TEST_F(ButtonsAPITest, TheGridFollowsAChangeMadeBehindTheServer) {
  auto first = Get("/ui/buttons", cashier_token_);
  ASSERT_EQ(first.status, 200);
  std::string v1 = first.Header("X-CV-Sell-Version");
  auto again = Get("/ui/buttons", cashier_token_);
  EXPECT_EQ(again.body, first.body) << "served from the cache";
  EXPECT_TRUE(again.Header("Set-Cookie").empty());

  Exec("UPDATE items SET name = 'Green tea' WHERE id = 'tea'");
  auto probe = Get("/ui/buttons/version", cashier_token_);
  auto version = nlohmann::json::parse(probe.body)["data"]["version"].get<int64_t>();
  EXPECT_NE(std::to_string(version), v1);
  auto after = Get("/ui/buttons", cashier_token_);
  EXPECT_EQ(after.Header("X-CV-Sell-Version"), std::to_string(version));
  EXPECT_NE(after.body.find("Green tea"), std::string::npos);
  EXPECT_NE(after.body.find("data-sell-version=\"" + std::to_string(version) + "\""), std::string::npos);
}

TEST_F(ButtonsAPITest, AllItemsArePagedByTwoHundred) {
  SetMode("all_filter_chips");
  for (int i = 0; i < 447; ++i) {
    Exec("INSERT INTO items (id, sku, name, base_price, is_active) VALUES (?, ?, ?, 1, 1)", fmt::format("p{:03}", i),
         fmt::format("P{:03}", i), fmt::format("Product {:03}", i));
  }
  auto tiles = [](const std::string& body) {
    size_t n = 0;
    for (size_t at = body.find("data-testid=\"tile\""); at != std::string::npos; at = body.find("data-testid=\"tile\"", at + 1)) ++n;
    return n;
  };
  auto grid = Get("/ui/buttons", cashier_token_);
  ASSERT_EQ(grid.status, 200);
  // 450 visible items: 200 in the all-items page, plus every tile of the category groups.
  EXPECT_NE(grid.body.find("offset=200"), std::string::npos);
  struct Case {
    std::string offset;
    size_t tiles;
    std::string more;  // "" when no load-more
  } cases[] = {{"200", 200, "offset=400"}, {"400", 50, ""}, {"450", 0, ""}, {"-5", 200, "offset=200"}, {"x", 200, "offset=200"}};
  for (const auto& c : cases) {
    auto page = Get("/ui/buttons/all/more?offset=" + c.offset, cashier_token_);
    ASSERT_EQ(page.status, 200) << c.offset;
    EXPECT_EQ(tiles(page.body), c.tiles) << c.offset;
    if (c.more.empty()) {
      EXPECT_EQ(page.body.find("buttons-all-more"), std::string::npos) << c.offset;
    } else {
      EXPECT_NE(page.body.find(c.more), std::string::npos) << c.offset;
    }
  }
  auto chip = Get("/ui/buttons?category=drinks", cashier_token_);
  EXPECT_NE(chip.body.find("value=\"drinks\""), std::string::npos);
  auto filtered = Get("/ui/buttons/all/more?offset=0&category=drinks", cashier_token_);
  EXPECT_EQ(tiles(filtered.body), 2u);
  // A chip's tiles carry their places on the whole grid: Bun, Cola, the 447
  // products, the hidden Secret (which holds a place), Tea.
  EXPECT_NE(filtered.body.find(R"(data-code="COLA" data-item-id="cola" data-pos="1")"), std::string::npos)
      << filtered.body;
  EXPECT_NE(filtered.body.find(R"(data-code="TEA" data-item-id="tea" data-pos="450")"), std::string::npos)
      << filtered.body;
}

// The elements at the top of a fragment, each as its tag and class (and
// its id when it has one), in order: what htmx hands the page's scripts one
// at a time.
std::vector<std::string> TopLevelElements(const std::string& body) {
  static const std::set<std::string, std::less<>> kVoid = {"br", "hr", "img", "input", "link", "meta", "source", "wbr"};
  std::vector<std::string> top;
  int depth = 0;
  for (size_t at = body.find('<'); at != std::string::npos; at = body.find('<', at + 1)) {
    size_t end = body.find('>', at);
    if (end == std::string::npos) break;
    std::string tag = body.substr(at + 1, end - at - 1);
    if (tag.starts_with('/')) {
      --depth;
      continue;
    }
    std::string name = tag.substr(0, tag.find_first_of(" \n/"));
    if (depth == 0) {
      auto attr = [&](std::string_view key) {
        size_t a = tag.find(std::string(" ") + std::string(key) + "=\"");
        if (a == std::string::npos) return std::string();
        a += key.size() + 3;
        return tag.substr(a, tag.find('"', a) - a);
      };
      std::string id = attr("id");
      top.push_back(name + "." + attr("class") + (id.empty() ? "" : "#" + id));
    }
    if (!kVoid.contains(name) && !tag.ends_with('/')) ++depth;
  }
  return top;
}

// A page of tiles reaches the page as one element, then the control for the
// next page: htmx hands the sale screen's scripts each new element in turn,
// and a page of loose tiles ran them once a tile (each of them looking
// through the whole page, which grows with every page scrolled).
TEST_F(ButtonsAPITest, APageOfTilesComesAsOneElement) {
  SetMode("all_filter_chips");
  for (int i = 0; i < 447; ++i) {
    Exec("INSERT INTO items (id, sku, name, base_price, is_active) VALUES (?, ?, ?, 1, 1)", fmt::format("p{:03}", i),
         fmt::format("P{:03}", i), fmt::format("Product {:03}", i));
  }
  const std::string page = "div.tile-page", all_more = "button.btn load-more#buttons-all-more",
                    category_more = "button.btn load-more#category-items-more";
  struct Case {
    std::string what, path;
    std::vector<std::string> elements;
  } cases[] = {
      {"the all-items grid's first page, as a chip asks for it", "/ui/buttons/all/more?offset=0&category=all",
       {page, all_more}},
      {"a later page of the all-items grid", "/ui/buttons/all/more?offset=200", {page, all_more}},
      {"its last page", "/ui/buttons/all/more?offset=400", {page}},
      {"a category chip's page", "/ui/buttons/all/more?offset=0&category=drinks", {page}},
      {"a later page of a category's popup", "/ui/buttons/category?id=&offset=200", {page, category_more}},
  };
  for (const auto& c : cases) {
    auto res = Get(c.path, cashier_token_);
    ASSERT_EQ(res.status, 200) << c.what;
    EXPECT_EQ(TopLevelElements(res.body), c.elements) << c.what << ":\n" << res.body.substr(0, 600);
  }
}

// The codes of a fragment's tiles in order, and the page its load-more
// control asks for next ("" when none follows).
struct tilePage {
  std::vector<std::string> codes;
  std::string more;
};
tilePage ReadTilePage(const std::string& body, std::string_view more_marker = "id=\"category-items-more\"") {
  tilePage page;
  for (size_t at = body.find("data-testid=\"tile\""); at != std::string::npos;
       at = body.find("data-testid=\"tile\"", at + 1)) {
    size_t code = body.find("data-code=\"", at) + 11;
    page.codes.push_back(body.substr(code, body.find('"', code) - code));
  }
  if (size_t more = body.find(more_marker); more != std::string::npos) {
    size_t get = body.find("hx-get=\"", more) + 8;
    page.more = body.substr(get, body.find('"', get) - get);
    for (size_t amp; (amp = page.more.find("&amp;")) != std::string::npos;) page.more.replace(amp, 5, "&");
  }
  return page;
}

// A category of thousands of items answers its popup a page at a time, as
// the all-items grid does: its quick buttons first, then its other items by
// name, each once across the pages, each page ending with the control that
// asks for the next. The popup's filter looks through the whole category,
// not only the pages shown.
TEST_F(ButtonsAPITest, ACategorysPopupIsPagedByTwoHundred) {
  SetMode("category_tabs");
  const std::vector<std::string> everything = AddProducts();
  const std::vector<std::string> products(everything.begin() + 2, everything.end());

  struct Case {
    std::string what, tap;
    std::vector<size_t> pages;  // tiles on each page, in turn
    std::vector<std::string> codes;
  } cases[] = {
      {"the tap", "/ui/buttons/category?id=", {200, 200, 50}, everything},
      {"a filter through every page", "/ui/buttons/category?id=&q=product", {200, 200, 48}, products},
      {"a filter beyond the first page", "/ui/buttons/category?id=&q=%20PRODUCT%2044%20",
       {9}, {"P440", "P441", "P442", "P443", "P444", "P445", "P446", "P447", "P448"}},
      {"a quick button is found by its own label", "/ui/buttons/category?id=&q=special", {1}, {"P300"}},
      {"and not by its item's name", "/ui/buttons/category?id=&q=product%20300", {0}, {}},
      {"a later page asked for itself", "/ui/buttons/category?id=&offset=400", {50},
       std::vector<std::string>(everything.begin() + 400, everything.end())},
      {"past the end", "/ui/buttons/category?id=&offset=450", {0}, {}},
  };
  const uint64_t reads = tilegrid::AllItemReadsSoFar();
  for (const auto& c : cases) {
    std::vector<size_t> sizes;
    std::vector<std::string> codes;
    std::string next = c.tap;
    while (!next.empty() && sizes.size() < 10) {
      auto res = Get(next, cashier_token_);
      ASSERT_EQ(res.status, 200) << c.what << ": " << next;
      tilePage page = ReadTilePage(res.body);
      sizes.push_back(page.codes.size());
      codes.insert(codes.end(), page.codes.begin(), page.codes.end());
      next = page.more;
    }
    EXPECT_EQ(sizes, c.pages) << c.what;
    EXPECT_EQ(codes, c.codes) << c.what;
  }
  EXPECT_EQ(tilegrid::AllItemReadsSoFar(), reads) << "a page reads its own items, not every item";

  // An offset that is not a whole number of at least 0 is the first page.
  for (std::string_view offset : {"-5", "x"}) {
    auto page = ReadTilePage(Get(fmt::format("/ui/buttons/category?id=&offset={}", offset), cashier_token_).body);
    EXPECT_EQ(page.codes.size(), 200u) << offset;
    EXPECT_NE(page.more.find("offset=200"), std::string::npos) << offset << ": " << page.more;
  }
}

// The designer's panel on a catalogue of hundreds of items draws the first
// tab's first page of tiles and reads no more of the catalogue than that;
// every other tab asks for its own pages, which follow one another through
// the category's tiles in the sale screen's order, each once. A move within
// a loaded page is saved as the designer posts it (those tiles alone, dealt
// into their own places) and leaves every other tile where it was.
TEST_F(ButtonsAPITest, TheDesignersPanelDrawsItsTilesAPageAtATime) {
  // The hidden item shows too, in its place by name, greyed.
  std::vector<std::string> uncategorised = AddProducts();
  uncategorised.push_back("SEC");
  const std::string more = "data-testid=\"designer-tiles-more\"";
  auto pagesFrom = [&](std::string next, std::vector<size_t>& sizes) {
    std::vector<std::string> codes;
    while (!next.empty() && sizes.size() < 30) {
      auto res = Get(next, manager_token_);
      EXPECT_EQ(res.status, 200) << next;
      tilePage page = ReadTilePage(res.body, more);
      sizes.push_back(page.codes.size());
      codes.insert(codes.end(), page.codes.begin(), page.codes.end());
      next = page.more;
    }
    return codes;
  };

  const uint64_t reads = tilegrid::AllItemReadsSoFar();
  auto first = Get("/ui/buttons?mode=edit", manager_token_);
  ASSERT_EQ(first.status, 200);
  tilePage drawn = ReadTilePage(first.body, more);
  EXPECT_EQ(drawn.codes, (std::vector<std::string>{"COLA", "TEA"})) << "the first tab, Drinks, whole";
  EXPECT_EQ(drawn.more, "/ui/buttons?mode=edit&category=&offset=0") << "the other tab asks for its first page";
  EXPECT_NE(first.body.find("id=\"cat-tab-uncategorized\""), std::string::npos);
  EXPECT_NE(first.body.find("<span dir=\"auto\">Secret</span>"), std::string::npos) << "the hidden item is listed";
  EXPECT_EQ(tilegrid::AllItemReadsSoFar(), reads) << "the panel reads no more than its page";

  std::vector<size_t> sizes;
  std::vector<std::string> codes = pagesFrom(drawn.more, sizes);
  EXPECT_EQ(codes, uncategorised);
  ASSERT_EQ(sizes.size(), (uncategorised.size() + kDesignerTilesPage - 1) / kDesignerTilesPage);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kDesignerTilesPage) << "page " << i;
  EXPECT_EQ(tilegrid::AllItemReadsSoFar(), reads) << "each page reads its own items";
  auto last = Get(fmt::format("/ui/buttons?mode=edit&category=&offset={}", uncategorised.size() - 1), manager_token_);
  EXPECT_NE(last.body.find("data-code=\"SEC\" data-item-id=\"secret\" data-pos=\"0\" data-hidden"), std::string::npos)
      << last.body;

  // The second page's first two tiles change places, as the designer saves it.
  std::string second = fmt::format("/ui/buttons?mode=edit&category=&offset={}", kDesignerTilesPage);
  std::vector<std::string> loaded(uncategorised.begin(), uncategorised.begin() + 2 * kDesignerTilesPage);
  std::swap(loaded[kDesignerTilesPage], loaded[kDesignerTilesPage + 1]);
  std::string joined;
  for (const auto& c : loaded) joined += (joined.empty() ? "" : ",") + c;
  auto saved = PostForm("/api/buttons/reorder", manager_token_, {{"codes", joined}, {"scope", "subset"}});
  ASSERT_EQ(saved.status, 204) << saved.body;
  std::swap(uncategorised[kDesignerTilesPage], uncategorised[kDesignerTilesPage + 1]);
  sizes.clear();
  EXPECT_EQ(pagesFrom("/ui/buttons?mode=edit&category=&offset=0", sizes), uncategorised);
  EXPECT_EQ(ReadTilePage(Get("/ui/buttons?mode=edit", manager_token_).body, more).codes,
            (std::vector<std::string>{"COLA", "TEA"})) << "the other category keeps its order";
  EXPECT_EQ(Get(second, cashier_token_).status, 403) << "a later page needs the catalogue right too";
}

// The designer's list of hidden items, read from a panel or a later page of
// the list: each row's item id and name as drawn, and the next page's address.
struct hiddenRows {
  std::vector<std::pair<std::string, std::string>> rows;  // id, name
  std::string more;
};
hiddenRows ReadHiddenRows(const std::string& body) {
  hiddenRows out;
  std::string_view list = body;
  if (size_t at = body.find("data-testid=\"designer-hidden\""); at != std::string::npos) {
    list = std::string_view(body).substr(at, body.find("</ul>", at) - at);
  }
  static const std::regex row(
      R"re(<li><span dir="auto">([^<]*)</span> <button type="button" class="btn" hx-post="/api/buttons/unhide" hx-vals='\{&#34;itemId&#34;:&#34;([^&]*)&#34;\}')re");
  for (std::cregex_iterator it(list.data(), list.data() + list.size(), row), end; it != end; ++it) {
    out.rows.emplace_back((*it)[2].str(), (*it)[1].str());
  }
  out.more = ReadTilePage(std::string(list), "data-testid=\"designer-hidden-more\"").more;
  return out;
}

// A shop that hides most of its catalogue from the grid: the designer's panel
// lists the first page of what is hidden, by name then id, and each "show
// more" the next, each item once, names that tie or need escaping too, to a
// manager alone. An item unhidden from a later page leaves the list; "show
// all" still shows every one again.
TEST_F(ButtonsAPITest, TheDesignersHiddenItemsComeAPageAtATime) {
  std::vector<std::pair<std::string, std::string>> want{{"secret", "Secret"}};
  for (int i = 0; i < 40; ++i) {
    std::string id = fmt::format("h{:02}", i), name = i < 30 ? fmt::format("Hidden {:02}", i / 2) : "Fish & chips";
    Exec("INSERT INTO items (id, sku, name, base_price, is_active, sell_screen_hidden) VALUES (?, ?, ?, 1, 1, 1)", id,
         "H" + id, name);
    want.emplace_back(id, name);
  }
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second, a.first) < std::tie(b.second, b.first);
  });
  for (auto& [id, name] : want) {
    if (size_t amp = name.find('&'); amp != std::string::npos) name.replace(amp, 1, "&amp;");
  }

  auto walk = [&](std::vector<size_t>& sizes) {
    auto first = Get("/ui/buttons?mode=edit", manager_token_);
    EXPECT_EQ(first.status, 200);
    hiddenRows page = ReadHiddenRows(first.body);
    std::vector<std::pair<std::string, std::string>> got = page.rows;
    sizes = {page.rows.size()};
    for (std::string next = page.more; !next.empty() && sizes.size() < 10; next = page.more) {
      auto res = Get(next, manager_token_);
      EXPECT_EQ(res.status, 200) << next;
      page = ReadHiddenRows(res.body);
      sizes.push_back(page.rows.size());
      got.insert(got.end(), page.rows.begin(), page.rows.end());
    }
    return got;
  };
  std::vector<size_t> sizes;
  EXPECT_EQ(walk(sizes), want);
  EXPECT_EQ(sizes, (std::vector<size_t>{kDesignerHiddenPage, kDesignerHiddenPage, 41 - 2 * kDesignerHiddenPage}));

  auto first = ReadHiddenRows(Get("/ui/buttons?mode=edit", manager_token_).body);
  ASSERT_FALSE(first.more.empty());
  EXPECT_EQ(Get(first.more, cashier_token_).status, 403) << "a later page needs the catalogue right too";

  // Shown again from the second page: gone from the list, the rest as before.
  const auto second = ReadHiddenRows(Get(first.more, manager_token_).body);
  ASSERT_EQ(second.rows.size(), kDesignerHiddenPage);
  const std::string unhidden = second.rows[3].first;
  auto shown = PostForm("/api/buttons/unhide", manager_token_, {{"itemId", unhidden}});
  ASSERT_EQ(shown.status, 200) << shown.body;
  std::erase_if(want, [&](const auto& r) { return r.first == unhidden; });
  EXPECT_EQ(walk(sizes), want);

  ASSERT_EQ(PostForm("/api/buttons/unhide-all", manager_token_, {}).status, 200);
  auto none = Get("/ui/buttons?mode=edit", manager_token_);
  EXPECT_EQ(none.body.find("data-testid=\"designer-hidden\""), std::string::npos) << "nothing hidden, no list";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE sell_screen_hidden = 1"), 0);
}

// Every write, as the pages post it; the states both tills are compared in.
struct tileWrite {
  std::string path;
  std::vector<std::pair<std::string, std::string>> form;
};
const tileWrite kTileWrites[] = {
    {"/api/buttons/reorder", {{"codes", "TEA,COLA"}}},
    {"/api/buttons/recategorize", {{"item_id", "bun"}, {"category_id", "drinks"}}},
    {"/api/buttons/add", {{"label", "Big tea"}, {"code", "TEA"}, {"itemId", "tea"}}},
    {"/api/buttons/remove", {{"code", "COLA"}, {"itemId", "cola"}}},
    {"/api/buttons/hide", {{"itemId", "cola"}}},
    {"/api/buttons/unhide", {{"itemId", "secret"}}},
    {"/api/buttons/unhide-all", {}},
    {"/api/buttons/remove-from-grid", {{"itemId", "tea"}}},
    {"/api/buttons/delete-item", {{"itemId", "bun"}}},
};
// Each item as id:hidden removed:category, then the quick buttons in order.
constexpr std::string_view kGridState =
    "SELECT (SELECT group_concat(s, ' ') FROM (SELECT id || ':' || sell_screen_hidden || sell_screen_removed || ':' || "
    "COALESCE(category_id, '') AS s FROM items ORDER BY id)) || ' |' || "
    "COALESCE((SELECT ' ' || group_concat(s, ' ') FROM (SELECT barcode || '=' || label AS s FROM shortcut_buttons "
    "ORDER BY sort_order, barcode)), '')";

TEST_F(ButtonsAPITest, AFollowingTillThatCannotReachItsMainTillWritesNothing) {
  deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://127.0.0.1:1"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", "bearer-1"));
  std::string before = fx_->db().QueryRow(ctx_, kGridState).Get<std::string>().value_or("");
  for (const auto& wr : kTileWrites) {
    auto res = PostForm(wr.path, manager_token_, wr.form);
    EXPECT_EQ(res.status, 502) << wr.path;
    EXPECT_EQ(res.body, l10n::T("en", "catalog.sync.main_till_unreachable").str() + "\n") << wr.path;
    EXPECT_EQ(res.Header("HX-Trigger"), "") << wr.path;
  }
  EXPECT_EQ(fx_->db().QueryRow(ctx_, kGridState).Get<std::string>().value_or(""), before);
  EXPECT_TRUE(AuditRows("buttons_reorder").empty());
}

// A main till on loopback: the real quick-button routes over its own database
// and staff, behind a stand-in for its catalogue apply endpoint that checks
// the bearer and the route and replays the write as the deciding operator
// (the approving manager when there is one) posts it there.
class MainTill {
 public:
  MainTill() {
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    deps_.AuthSvc = auth::NewService(fx_->db());
    for (std::string_view sql : kShop) EXPECT_TRUE(fx_->db().Exec(ctx_, sql)) << sql;
    registerButtonsAPI(router_, deps_, sale_services_);
    till_ = std::make_unique<http::testing::TestServer>(
        recoverMiddleware(auth::Middleware(deps_.AuthSvc, router_, router_.AsHandler())));
    apply_ = std::make_unique<http::testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) { apply(w, r); });
  }
  // The following till's user id stands for this till's user of that PIN.
  void Knows(const std::string& user_id, std::string_view name, std::string_view role, std::string_view pin) {
    auto& repo = deps_.AuthSvc->Repo();
    auto id = repo.CreateUser(ctx_, repo.handle(), name, name, role);
    ASSERT_TRUE(id);
    ASSERT_TRUE(repo.SetUserPIN(ctx_, repo.handle(), *id, auth::testing::QuickPINHash(pin)));
    auto login = deps_.AuthSvc->Login(ctx_, pin);
    ASSERT_TRUE(login);
    std::lock_guard lock(mu_);
    tokens_[user_id] = login->token;
  }
  std::string url() const { return apply_->url(""); }
  std::string State() { return fx_->db().QueryRow(ctx_, kGridState).Get<std::string>().value_or("<none>"); }
  std::vector<nlohmann::json> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void answer(http::ResponseWriter& w, int status, const nlohmann::json& body) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    // A failed write shows in what the test's client reads.
    (void)w.Write(body.dump());
  }
  void refuse(http::ResponseWriter& w, int status, std::string_view code) {
    answer(w, status, {{"error", {{"code", code}, {"message", code}}}});
  }
  void apply(http::ResponseWriter& w, http::Request& r) {
    if (r.path() != "/api/sync/catalog/apply" || r.header().Get("Authorization") != "Bearer bearer-1") {
      return refuse(w, 401, "unauthorized");
    }
    auto text = http::ReadAll(r.body());
    auto sent = nlohmann::json::parse(text ? *text : "", nullptr, false);
    if (!sent.is_object()) return refuse(w, 400, "invalid_body");
    http::Values form;
    for (const auto& [k, values] : sent["form"].items()) {
      for (const auto& v : values) form.Add(k, v.get<std::string>());
    }
    std::string path = sent.value("path", "");
    if (!pages::catalogsync::Resolve(sent.value("method", ""), path, &form).found()) {
      return refuse(w, 400, "not_supported_via_sync");
    }
    std::string token;
    {
      std::lock_guard lock(mu_);
      received_.push_back(sent);
      auto it = tokens_.find(sent.value("approver_id", sent.value("actor_id", "")));
      if (it == tokens_.end()) return refuse(w, 400, "unknown_actor");
      token = it->second;
    }
    http::testing::CurlClient client;
    auto res = client.Do("POST", till_->url(path), form.Encode(),
                         {"Cookie: cv_session=" + token, "Content-Type: application/x-www-form-urlencoded"});
    nlohmann::json headers = nlohmann::json::object();
    for (std::string_view h : {"Content-Type", "HX-Trigger"}) {
      if (auto v = res.Header(h); !v.empty()) headers[std::string(h)] = v;
    }
    answer(w, 200, {{"data", {{"status", res.status}, {"headers", headers}, {"body", res.body}}}});
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  Deps deps_;
  SaleServices sale_services_;
  auth::Router router_;
  std::unique_ptr<http::testing::TestServer> till_, apply_;
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
  std::vector<nlohmann::json> received_;
};

class ButtonsTwoTillsTest : public ButtonsAPITest {
 protected:
  void SetUp() override {
    ButtonsAPITest::SetUp();
    main_ = std::make_unique<MainTill>();
    main_->Knows(manager_, "max", "manager", "2222");
    main_->Knows(cashier_, "ana", "cashier", "1111");
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", main_->url()));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", "bearer-1"));
  }
  std::string State() { return fx_->db().QueryRow(ctx_, kGridState).Get<std::string>().value_or("<none>"); }
  std::unique_ptr<MainTill> main_;
};

// Each write runs on the main till, which answers it; this till relays the
// answer and keeps its own copy as it was until the next pull.
TEST_F(ButtonsTwoTillsTest, EveryWriteIsAppliedOnTheMainTillAndNeverHere) {
  const std::string here = State();
  ASSERT_EQ(here, main_->State()) << "both tills start from the same catalogue";
  struct Case {
    const tileWrite& write;
    long status;
    std::string main_after;
  } cases[] = {
      {kTileWrites[0], 204, "bun:00: cola:00:drinks secret:10: tea:00:drinks | TEA="},
      {kTileWrites[1], 204, "bun:00:drinks cola:00:drinks secret:10: tea:00:drinks | TEA="},
      {kTileWrites[2], 200, "bun:00:drinks cola:00:drinks secret:10: tea:00:drinks | TEA=Big tea"},
      {kTileWrites[3], 200, "bun:00:drinks cola:01:drinks secret:10: tea:00:drinks | TEA=Big tea"},
      {kTileWrites[4], 200, "bun:00:drinks cola:11:drinks secret:10: tea:00:drinks | TEA=Big tea"},
      {kTileWrites[5], 200, "bun:00:drinks cola:11:drinks secret:00: tea:00:drinks | TEA=Big tea"},
      {kTileWrites[6], 200, "bun:00:drinks cola:11:drinks secret:00: tea:00:drinks | TEA=Big tea"},
      {kTileWrites[7], 200, "bun:00:drinks cola:11:drinks secret:00: tea:01:drinks |"},
      {kTileWrites[8], 200, "bun:01:drinks cola:11:drinks secret:00: tea:01:drinks |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write.path);
    auto res = PostForm(c.write.path, manager_token_, c.write.form, {"HX-Request: true"});
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Header("HX-Trigger"), "buttons-changed");
    EXPECT_EQ(main_->State(), c.main_after);
    EXPECT_EQ(State(), here) << "nothing is written on the following till";
    auto sent = main_->Received();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["path"], c.write.path);
    EXPECT_EQ(sent.back()["actor_id"], manager_);
    EXPECT_FALSE(sent.back().contains("approver_id")) << "the manager's own role allowed it";
    EXPECT_EQ(sent.back()["headers"], (nlohmann::json{{"HX-Request", "true"}}));
  }
  EXPECT_EQ(main_->Received().size(), std::size(cases));
}

// The main till's own refusal (an add whose code is no code of that item) is
// shown as the main till rendered it.
TEST_F(ButtonsTwoTillsTest, TheMainTillsRefusalIsRelayedAsItAnswered) {
  const std::string main_before = main_->State();
  auto res = PostForm("/api/buttons/add", manager_token_, {{"label", "X"}, {"code", "COLA"}, {"itemId", "tea"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "<div class=\"error\">" + tmpl::HTMLEscapeString(l10n::T("en", "designer.error.server").str()) +
                          "</div>");
  EXPECT_EQ(res.Header("HX-Trigger"), "");
  EXPECT_EQ(main_->State(), main_before);
}

// A cashier's write approved here by a manager's PIN travels with the
// manager's id and without the PIN; a cashier without a PIN gets the prompt
// and nothing travels.
TEST_F(ButtonsTwoTillsTest, AStepUpOnThisTillTravelsAsTheApproversId) {
  auto prompt = PostForm("/api/buttons/hide", cashier_token_, {{"itemId", "cola"}});
  EXPECT_EQ(prompt.status, 200);
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_TRUE(main_->Received().empty());

  auto approved = PostForm("/api/buttons/hide", cashier_token_, {{"itemId", "cola"}, {"override_pin", "2222"}});
  EXPECT_EQ(approved.status, 200) << approved.body;
  auto sent = main_->Received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["actor_id"], cashier_);
  EXPECT_EQ(sent[0]["approver_id"], manager_);
  EXPECT_EQ(sent[0]["form"], (nlohmann::json{{"itemId", {"cola"}}})) << "the PIN stays on this till";
  EXPECT_EQ(main_->State(), "bun:00: cola:10:drinks secret:10: tea:00:drinks |");
  EXPECT_EQ(Int("SELECT sell_screen_hidden FROM items WHERE id = 'cola'"), 0);
  EXPECT_TRUE(AuditRows("buttons_hide").empty()) << "the write, and its record, belong to the main till";
}

TEST_F(ButtonsAPITest, ChipsAreCachedOnlyWhenTheyNameACategory) {
  SetMode("all_filter_chips");
  auto entries = [&] { return deps_.SellScreenCache()->EntriesForTest(); };
  struct Case {
    std::string query;
    size_t entries_after;
    bool filtered;
  } cases[] = {
      {"", 1, false},                                  // chip "all"
      {"?category=nope", 1, false},                    // names no category: shown as "all", not kept
      {"?category=drinks", 2, true},                   // kept under its own key
      {"?category=has%20space", 2, false},             // not a chip: the "all" entry
      {"?category=" + std::string(65, 'a'), 2, false},  // too long: the "all" entry
  };
  for (const auto& c : cases) {
    auto res = Get("/ui/buttons" + c.query, cashier_token_);
    ASSERT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(entries(), c.entries_after) << c.query;
    EXPECT_EQ(res.body.find("value=\"drinks\"") != std::string::npos, c.filtered) << c.query;
  }
}

TEST_F(ButtonsAPITest, TheVersionProbeWithoutItsCounterOrItsTable) {
  Exec("DELETE FROM sell_screen_version");
  auto none = Get("/ui/buttons/version", cashier_token_);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(nlohmann::json::parse(none.body), (nlohmann::json{{"data", {{"version", 0}, {"locked", false}}}, {"error", nullptr}}));
  auto grid = Get("/ui/buttons", cashier_token_);
  EXPECT_EQ(grid.status, 200) << "the grid renders uncached";
  EXPECT_TRUE(grid.Header("X-CV-Sell-Version").empty());
  // The open sale screens learn of a lock from the same probe.
  ::cv::pages::testing::FakeLinksOf(deps_).unreachable = [](const Context&) { return true; };
  EXPECT_EQ(nlohmann::json::parse(Get("/ui/buttons/version", cashier_token_).body)["data"]["locked"], true);
  ::cv::pages::testing::FakeLinksOf(deps_).unreachable = nullptr;

  Exec("ALTER TABLE sell_screen_version RENAME TO sell_screen_version_gone");
  auto broken = Get("/ui/buttons/version", cashier_token_);
  EXPECT_EQ(broken.status, 503);
  auto body = nlohmann::json::parse(broken.body);
  EXPECT_EQ(body["error"]["code"], "sell_version_unavailable");
  EXPECT_TRUE(body["data"].is_null());
  EXPECT_EQ(broken.Header("Cache-Control"), "no-store");
}

TEST_F(ButtonsAPITest, RecategorizeMovesTheItemOrSaysWhyNot) {
  auto prompt = PostForm("/api/buttons/recategorize", cashier_token_, {{"item_id", "cola"}, {"category_id", ""}});
  ASSERT_EQ(prompt.status, 200);
  EXPECT_NE(prompt.body.find("Move Cola to Uncategorized."), std::string::npos) << prompt.body;

  struct Case {
    std::string item, category;
    long status;
    std::string body;
  } cases[] = {
      {"cola", "nowhere", 400, "That category no longer exists"},
      {"ghost", "drinks", 404, "That item no longer exists"},
      {"bun", "drinks", 204, ""},
      {"cola", "", 204, ""},
  };
  for (const auto& c : cases) {
    auto res = PostForm("/api/buttons/recategorize", manager_token_, {{"item_id", c.item}, {"category_id", c.category}});
    EXPECT_EQ(res.status, c.status) << c.item << " " << c.category << ": " << res.body;
    EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body;
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE id = 'bun' AND category_id = 'drinks'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE id = 'cola' AND category_id IS NULL"), 1);
}

// Category tiles show how many items each category holds: counted, never
// read item by item, so a catalogue of any size draws at once. What a tile
// counts is what the category's popup lists.
TEST_F(ButtonsAPITest, CategoryTilesCountTheShownItemsWithoutReadingThem) {
  SetMode("category_tabs");
  Exec("INSERT INTO categories (id, name, parent_id) VALUES ('hot', 'Hot drinks', 'drinks')");
  Exec("INSERT INTO categories (id, name, sell_screen_hidden) VALUES ('staff', 'Staff only', 1)");
  Exec("INSERT INTO items (id, sku, name, base_price, is_active, category_id, sell_screen_removed) VALUES "
       "('latte', 'LAT', 'Latte', 300, 1, 'hot', 0), ('gone', 'GON', 'Gone', 10, 1, 'drinks', 1), "
       "('old', 'OLD', 'Old', 10, 0, 'drinks', 0), ('meal', 'MEAL', 'Meal', 500, 1, 'staff', 0)");
  auto tileCount = [](const std::string& body, std::string_view id) -> std::string {
    auto at = body.find(fmt::format("data-category-id=\"{}\"", id));
    if (at == std::string::npos) return "none";
    auto count = body.find("category-tile-count\">", at);
    return body.substr(count + 21, body.find('<', count) - count - 21);
  };
  const uint64_t reads = tilegrid::AllItemReadsSoFar();
  auto grid = Get("/ui/buttons", cashier_token_);
  ASSERT_EQ(grid.status, 200);
  EXPECT_EQ(tilegrid::AllItemReadsSoFar(), reads) << "no read of every item";
  EXPECT_EQ(tileCount(grid.body, "drinks"), "3 items") << "cola, tea and the nested latte; removed and inactive are off";
  EXPECT_EQ(tileCount(grid.body, ""), "1 item") << "the bun; the hidden secret is off";
  EXPECT_EQ(tileCount(grid.body, "hot"), "none") << "nested under its parent's tile";
  EXPECT_EQ(tileCount(grid.body, "staff"), "none") << "a hidden category";
  auto popup = Get("/ui/buttons/category?id=drinks", cashier_token_);
  for (std::string_view code : {"COLA", "TEA", "LAT"}) {
    EXPECT_NE(popup.body.find(fmt::format("data-code=\"{}\"", code)), std::string::npos) << code;
  }

  // Nothing shown in any category: the empty grid, unless a quick button
  // shows (one of a hidden category stands outside every category).
  Exec("UPDATE items SET category_id = 'staff'");
  auto empty = Get("/ui/buttons", cashier_token_);
  EXPECT_NE(empty.body.find("data-testid=\"products-empty\""), std::string::npos) << empty.body;
  Exec("INSERT INTO shortcut_buttons (barcode, label, item_id, sort_order) VALUES ('MEAL', 'Meal', 'meal', 0)");
  auto quick = Get("/ui/buttons", cashier_token_);
  EXPECT_EQ(quick.body.find("data-testid=\"products-empty\""), std::string::npos) << quick.body;
  EXPECT_NE(quick.body.find("data-testid=\"category-tiles\""), std::string::npos);
}

TEST_F(ButtonsAPITest, TheSalePagesInlineGridSharesTheGridsCacheEntry) {
  SetMode("counter");  // not a browsing mode: the grid shows category tiles
  auto req = *http::Request::New("GET", "/");
  tilegrid::bufferedResponse w;
  pages::salescreen::ButtonsHTTP view = saleScreenButtons(deps_, sale_services_, w, *req, false);
  EXPECT_EQ(view.BrowsingMode, "category_tabs");
  auto [body, ok] = view.ListFragment(*req);
  ASSERT_TRUE(ok);
  EXPECT_NE(body.find("data-testid=\"category-tiles\""), std::string::npos);
  size_t entries = deps_.SellScreenCache()->EntriesForTest();
  EXPECT_EQ(entries, 1u);
  view.List(w, *req);
  EXPECT_EQ(deps_.SellScreenCache()->EntriesForTest(), entries) << "the same key";
  EXPECT_EQ(*w.Finish().Body, body);

  pages::salescreen::ButtonsHTTP edit = saleScreenButtons(deps_, sale_services_, w, *req, true);
  EXPECT_FALSE(edit.ListFragment(*req).second) << "the designer's grid is never inlined";
}

TEST_F(ButtonsAPITest, SaleScreensOpeningAtOnceReadTheItemsOnce) {
  // A catalogue big enough that its read takes a while, so the asks overlap it.
  Exec(R"(INSERT INTO items (id, sku, name, base_price, is_active)
          WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
          SELECT 'i' || i, 'SKU' || i, 'Item ' || i, 100, 1 FROM n)");
  // The first read of the barcode kinds writes their default, which moves the
  // counters and would make the first fill stale at once.
  ASSERT_FALSE(settings::SettingsRepo(fx_->db()).EnabledBarcodeSymbologies(ctx_, fx_->db()).err);
  auto openAtOnce = [&](std::string_view want) {
    constexpr int kScreens = 16;
    std::vector<std::pair<std::string, bool>> got(kScreens);
    uint64_t before = tilegrid::AllItemReadsSoFar();
    {
      std::vector<std::jthread> screens;
      for (int i = 0; i < kScreens; ++i) {
        screens.emplace_back([&, i] {
          auto req = *http::Request::New("GET", "/");
          tilegrid::bufferedResponse w;
          got[i] = saleScreenButtons(deps_, sale_services_, w, *req, false).ListFragment(*req);
        });
      }
    }
    for (const auto& [body, ok] : got) {
      EXPECT_TRUE(ok);
      EXPECT_NE(body.find(want), std::string::npos);
    }
    return tilegrid::AllItemReadsSoFar() - before;
  };
  EXPECT_EQ(openAtOnce("Cola"), 1u) << "the first fill";
  EXPECT_EQ(openAtOnce("Cola"), 0u) << "stored";
  Exec("UPDATE items SET name = 'Cherry cola' WHERE id = 'cola'");
  EXPECT_EQ(openAtOnce("Cherry cola"), 1u) << "one refill after the catalogue change";
}

// The start makes the grid before any screen asks: both kinds of screen
// (with and without the right to arrange it) from one read of the items,
// and the first screen then reads nothing. A screen that must not wait
// takes the grid only as kept: it renders nothing of its own.
TEST_F(ButtonsAPITest, TheStartMakesTheGridTheFirstScreenShows) {
  // The first read of the barcode kinds writes their default, which moves the
  // counters and would make the grid made at start stale at once.
  ASSERT_FALSE(settings::SettingsRepo(fx_->db()).EnabledBarcodeSymbologies(ctx_, fx_->db()).err);
  auto req = *http::Request::New("GET", "/");
  tilegrid::bufferedResponse w;
  const uint64_t before = tilegrid::AllItemReadsSoFar();
  WarmSaleScreenGrid(ctx_, deps_, sale_services_);
  EXPECT_FALSE(SaleScreenGridWarming());
  EXPECT_EQ(tilegrid::AllItemReadsSoFar() - before, 1u) << "one read for both kinds of screen";
  EXPECT_EQ(deps_.SellScreenCache()->EntriesForTest(), 2u);

  pages::salescreen::ButtonsHTTP view = saleScreenButtons(deps_, sale_services_, w, *req, false);
  auto [stored, kept] = view.StoredListFragment(ctx_);
  ASSERT_TRUE(kept);
  auto [body, ok] = view.ListFragment(*req);
  ASSERT_TRUE(ok);
  EXPECT_EQ(body, stored);
  EXPECT_NE(body.find("data-code=\"COLA\""), std::string::npos);
  EXPECT_EQ(tilegrid::AllItemReadsSoFar() - before, 1u) << "the first screen reads no item";

  Exec("UPDATE items SET name = 'Cherry cola' WHERE id = 'cola'");
  EXPECT_FALSE(view.StoredListFragment(ctx_).second) << "the kept grid is stale";
  EXPECT_EQ(tilegrid::AllItemReadsSoFar() - before, 1u) << "and nothing was rendered for it";
}

// A screen asked while the start makes the grid shows the loading tile,
// whose fetch of the grid then waits for the start's and reads no item of
// its own; one whose request ends meanwhile stops waiting.
TEST_F(ButtonsAPITest, AGridFetchedWhileTheStartMakesItTakesTheStartsGrid) {
  ASSERT_FALSE(settings::SettingsRepo(fx_->db()).EnabledBarcodeSymbologies(ctx_, fx_->db()).err);
  const uint64_t before = tilegrid::AllItemReadsSoFar();
  auto start = std::make_unique<GridWarming>();
  std::atomic<bool> answered{false};
  http::testing::CurlResult got;
  std::thread fetch([&] {
    got = Get("/ui/buttons", cashier_token_);
    answered = true;
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return SaleScreenGridAwaitersForTest() == 1 || answered.load(); }));
  EXPECT_FALSE(answered.load()) << "the fetch drew a grid of its own while the start made one";
  WarmSaleScreenGrid(ctx_, deps_, sale_services_);
  start.reset();
  fetch.join();
  ASSERT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("data-code=\"COLA\""), std::string::npos);
  EXPECT_EQ(tilegrid::AllItemReadsSoFar() - before, 1u) << "the start's read alone";

  GridWarming still;
  auto [ended, cancel] = WithCancel(ctx_);
  std::thread waiter([&, c = ended] { EXPECT_FALSE(AwaitSaleScreenGrid(c)); });
  ASSERT_TRUE(testsupport::Eventually([] { return SaleScreenGridAwaitersForTest() == 1; }));
  cancel();
  waiter.join();
}

TEST_F(ButtonsAPITest, ATileWithAnIconShowsTheLibrarysPicture) {
  // Cola has the open set's coffee icon, Tea one of the program's own set;
  // Secret (shown again) has neither.
  Exec("UPDATE items SET icon = 'lucide:coffee' WHERE id = 'cola'");
  Exec("UPDATE items SET icon = 'cv:pomade' WHERE id = 'tea'");
  Exec("UPDATE items SET sell_screen_hidden = 0 WHERE id = 'secret'");
  auto all = Get("/ui/buttons", cashier_token_);
  ASSERT_EQ(all.status, 200);
  struct Case {
    std::string code, picture;  // "" for the name's initials
  } cases[] = {
      {"COLA", "/public/assets/category-icons/coffee.svg"},
      {"TEA", "/public/assets/category-icons/pomade.svg"},
      {"SEC", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string tile = Between(all.body, "data-code=\"" + c.code + "\"", "</button>");
    ASSERT_NE(tile, "") << all.body.substr(0, 2000);
    if (c.picture.empty()) {
      EXPECT_EQ(tile.find("<img"), std::string::npos) << tile;
      EXPECT_NE(tile.find("tile-initials"), std::string::npos) << tile;
    } else {
      EXPECT_NE(tile.find("<img class=\"tile-img\" src=\"" + c.picture), std::string::npos) << tile;
      EXPECT_EQ(tile.find("tile-initials"), std::string::npos) << tile;
    }
  }
}

}  // namespace
}  // namespace cv::pages::salescreen
