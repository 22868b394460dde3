// The quick-button designer on the real server: who may open it and write,
// the refusals its message lines show, what each category write stores and
// audits, the order a drag posts, and a following till that cannot reach its
// main till.

#include "internal/pages/salescreen/designer_page.h"

#include <gtest/gtest.h>

#include "internal/db/statement_log.h"
#include "internal/pages/salescreen/buttons_api.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::salescreen {
namespace {

using testing::Fields;

// Every test starts from three categories in the order a, b, c, with b hidden from the sale
// screen, and four items of which only 'old' is retired. Expected counts and orders below lean on
// these rows, so changing the seed means changing them too.
class DesignerTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    Exec(R"(INSERT INTO categories (id, name, sort_order, sell_screen_hidden) VALUES
      ('a', 'Hot drinks', 0, 0), ('b', 'Bakery', 1, 1), ('c', 'Cold drinks', 2, 0))");
    // Category a gets two active items and one retired, which is what makes its retirement refused
    // with a count of 2. Category c gets none, so it can be retired freely.
    Exec(R"(INSERT INTO items (id, sku, name, base_price, is_active, category_id) VALUES
      ('tea', 'TEA', 'Tea', 120, 1, 'a'), ('coffee', 'COF', 'Coffee', 200, 1, 'a'),
      ('old', 'OLD', 'Old brew', 100, 0, 'a'), ('bun', 'BUN', 'Bun', 90, 1, 'b'))");
    // The buttons routes are needed as well, because the edit-mode panel with the category forms
    // is served from /ui/buttons.
    registerButtonsAPI(router_, deps_, sale_services_);
    registerDesigner(router_, deps_, sale_services_);
    registerDesignerCategoriesAPI(router_, deps_);
    Serve();
  }
  // Returns void because ASSERT_TRUE needs it. A failed statement marks the test as failed but
  // leaves only this helper, so the calling test runs on.
  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = fx_->db().Exec(ctx_, sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  std::string Text(std::string_view sql) {
    return fx_->db().QueryRow(ctx_, sql).Get<std::string>().value_or("<none>");
  }
  // The -1 stands for a failed read; no count, flag or position checked here can equal it.
  int64_t Int(std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  // The category ids as one string, such as "a,b,c". The sort sits in the inner query so that
  // group_concat receives the rows already in order, and equal positions fall back to the name.
  std::string Order() { return Text("SELECT group_concat(id, ',') FROM (SELECT id FROM categories ORDER BY sort_order, name)"); }
  // Rebuilds the exact markup refuseInDesigner writes, escaping included, so that a whole body can
  // be compared.
  static std::string Fragment(std::string_view key) {
    return "<div class=\"error\">" + tmpl::HTMLEscapeString(l10n::T("en", key).str()) + "</div>";
  }
  // The plain-text form of a refusal, which ends in a newline.
  static std::string Plain(std::string_view key) { return l10n::T("en", key).str() + "\n"; }
};

// Apart from the two rows that open the page, each row is a request that must be refused. None may
// change the store, so they share one server and the state is checked once after the loop.
TEST_F(DesignerTest, RoutesAnswerWhoMayAskWhat) {
  struct Case {
    std::string what, method, path, who;
    Fields form;
    long status;
    std::string header;  // "Name: value" that must be present
    std::string body;    // what the body holds ("=" prefix: all of it)
  } cases[] = {
      {"a cashier is refused the page", "GET", "/designer", "cashier", {}, 403, "", "Manager or admin"},
      {"a manager gets the page", "GET", "/designer", "manager", {}, 200, "", "hx-get=\"/ui/buttons?mode=edit\""},
      {"the page answers any method", "POST", "/designer", "manager", {}, 200, "", "data-testid=\"designer-page\""},
      {"GET of create", "GET", "/api/designer/categories?name=X", "manager", {}, 405, "Allow: POST", ""},
      {"GET of reorder", "GET", "/api/designer/categories/reorder?ids=c", "manager", {}, 405, "Allow: POST", ""},
      {"GET of rename", "GET", "/api/designer/categories/a?name=X", "manager", {}, 405, "Allow: POST", ""},
      {"GET of retire", "GET", "/api/designer/categories/a/active", "manager", {}, 405, "Allow: POST", ""},
      {"a cashier's write has no PIN step", "POST", "/api/designer/categories", "cashier",
       {{"name", "X"}, {"override_pin", "2222"}}, 403, "Content-Type: text/plain", "=" + Plain("common.error.manager_or_admin_required")},
      {"a cashier's reorder", "POST", "/api/designer/categories/reorder", "cashier", {{"ids", "c"}}, 403, "", "Manager or admin"},
      {"a blank name", "POST", "/api/designer/categories", "manager", {{"name", "  "}}, 400,
       "Content-Type: text/html; charset=utf-8", "=" + Fragment("categories.error.name_required")},
      {"a line break between words", "POST", "/api/designer/categories", "manager", {{"name", "Hot\ndrinks"}}, 400, "",
       "=" + Fragment("common.error.name_invalid_characters")},
      {"a colour by its key", "POST", "/api/designer/categories", "manager", {{"name", "X"}, {"color", "slate"}}, 400, "",
       "=" + Fragment("categories.error.color_invalid")},
      {"a palette colour in capitals", "POST", "/api/designer/categories", "manager", {{"name", "X"}, {"color", "#0F172A"}},
       400, "", "=" + Fragment("categories.error.color_invalid")},
      {"a colour outside the palette", "POST", "/api/designer/categories/a", "manager", {{"name", "X"}, {"color", "#123456"}},
       400, "", "=" + Fragment("categories.error.color_invalid")},
      {"a rename to a line break", "POST", "/api/designer/categories/a", "manager", {{"name", "A\tB"}}, 400, "",
       "=" + Fragment("common.error.name_invalid_characters")},
      {"a rename of no category", "POST", "/api/designer/categories/nope", "manager", {{"name", "X"}}, 404, "",
       "=" + Fragment("categories.error.not_found")},
      {"retiring no category", "POST", "/api/designer/categories/nope/active", "manager", {{"active", "0"}}, 404, "",
       "=" + Fragment("categories.error.not_found")},
      {"a reorder of blanks only", "POST", "/api/designer/categories/reorder", "manager", {{"ids", " , ,"}}, 400, "",
       "=" + Fragment("categories.error.update")},
      {"a reorder without ids", "POST", "/api/designer/categories/reorder", "manager", {}, 400, "",
       "=" + Fragment("categories.error.update")},
  };
  for (const auto& c : cases) {
    const std::string& token = c.who == "cashier" ? cashier_token_ : manager_token_;
    auto res = c.method == "GET" ? Get(c.path, token) : PostForm(c.path, token, c.form);
    EXPECT_EQ(res.status, c.status) << c.what << "\n" << res.body.substr(0, 500);
    if (!c.header.empty()) {
      // The expected header is split at ": " and the answer is compared only up to the expected
      // length. For "Content-Type: text/plain" that is 24 - 12 - 2 = 10 characters, so a charset
      // after the type does not matter.
      auto colon = c.header.find(": ");
      EXPECT_EQ(res.Header(c.header.substr(0, colon)).substr(0, c.header.size() - colon - 2), c.header.substr(colon + 2))
          << c.what;
    }
    if (c.body.starts_with("=")) {
      EXPECT_EQ(res.body, c.body.substr(1)) << c.what;
    } else {
      // An empty expected body is found in any text, so the 405 rows say nothing about theirs.
      EXPECT_NE(res.body.find(c.body), std::string::npos) << c.what << "\n" << res.body.substr(0, 500);
    }
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM categories"), 3) << "no refused create stored a category";
  EXPECT_EQ(Text("SELECT name FROM categories WHERE id = 'a'"), "Hot drinks");
  EXPECT_EQ(Order(), "a,b,c");
  // A refused write leaves no category row in the audit log either.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'category'"), 0);
}

// The page is a frame: its panel asks for the grid itself, so the page reads
// none of the catalogue's tiles (a shop of 100,000 items read them all for
// every open, half a second and 120 MiB, and drew none of them).
TEST_F(DesignerTest, ThePageReadsNoTile) {
  // The log has to exist before the request to catch the statements it runs.
  db::StatementLog log;
  auto res = Get("/designer", manager_token_);
  // Asserted first because the loop below would also pass if the page had failed before running a
  // single query.
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
  for (const auto& text : log.Texts()) {
    EXPECT_EQ(text.find("shortcut_buttons"), std::string::npos) << text;
  }
}

TEST_F(DesignerTest, CreateAndRenameStoreWhatTheFormSaysAndRefreshThePanel) {
  // The blanks around the name are there to be trimmed.
  auto made = PostForm("/api/designer/categories", manager_token_, {{"name", "  Snacks "}, {"color", "#be185d"}});
  ASSERT_EQ(made.status, 204) << made.body;
  EXPECT_EQ(made.Header("HX-Trigger"), "buttons-changed");
  EXPECT_EQ(made.body, "");
  std::string id = Text("SELECT id FROM categories WHERE name = 'Snacks'");
  // Joins the columns into one value to compare at once. In SQL a NULL operand makes the whole
  // concatenation NULL, hence the IFNULL around the parent.
  EXPECT_EQ(Text("SELECT color || '/' || is_active || '/' || sell_screen_hidden || '/' || IFNULL(parent_id, '-') "
                 "FROM categories WHERE id = '" + id + "'"),
            "#be185d/1/0/-")
      << "a new category is active, top level and on the sale screen";
  EXPECT_EQ(Order(), "a,b,c," + id) << "it comes last";
  auto created = AuditRows("category_create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].ActorID, manager_);
  EXPECT_EQ(created[0].BlockedActorID, "");
  EXPECT_EQ(created[0].EntityType, "category");
  EXPECT_EQ(created[0].EntityID, id);

  // Bakery was taken off the sale screen on the categories screen: a rename
  // here keeps it off, and an empty colour clears the stored one.
  Exec("UPDATE categories SET color = '#b45309' WHERE id = 'b'");
  auto renamed = PostForm("/api/designer/categories/b", manager_token_, {{"name", "Bread"}, {"color", ""}});
  ASSERT_EQ(renamed.status, 204) << renamed.body;
  EXPECT_EQ(renamed.Header("HX-Trigger"), "buttons-changed");
  // "Bread//1" reads as the new name, no colour, and still hidden.
  EXPECT_EQ(Text("SELECT name || '/' || IFNULL(color, '') || '/' || sell_screen_hidden FROM categories WHERE id = 'b'"),
            "Bread//1");
  auto updated = AuditRows("category_update");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].EntityID, "b");
  EXPECT_EQ(updated[0].ActorID, manager_);
}

TEST_F(DesignerTest, RetiringWaitsForTheActiveItemsAndBringingBackAlwaysWorks) {
  // Category a holds tea and coffee, both active, so the request must be refused.
  auto blocked = PostForm("/api/designer/categories/a/active", manager_token_, {{"active", "0"}});
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.body, "<div class=\"error\">" +
                              tmpl::HTMLEscapeString(l10n::TM("en", "categories.error.deactivate_blocked",
                                                               {{"count", msgfmt::Value(int64_t{2})}})) +
                              "</div>")
      << "the two active items count, the retired one does not";
  EXPECT_EQ(Int("SELECT is_active FROM categories WHERE id = 'a'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE category_id = 'a'"), 3) << "no item was moved";

  // Anything but "1" retires.
  auto off = PostForm("/api/designer/categories/c/active", manager_token_, {{"active", "true"}});
  ASSERT_EQ(off.status, 204) << off.body;
  EXPECT_EQ(off.Header("HX-Trigger"), "buttons-changed");
  EXPECT_EQ(Int("SELECT is_active FROM categories WHERE id = 'c'"), 0);
  auto on = PostForm("/api/designer/categories/c/active", manager_token_, {{"active", "1"}});
  ASSERT_EQ(on.status, 204) << on.body;
  EXPECT_EQ(Int("SELECT is_active FROM categories WHERE id = 'c'"), 1);
  // Two retirements of different categories were posted, but only the one that went through is
  // audited; the blocked one leaves no row.
  ASSERT_EQ(AuditRows("category_deactivate").size(), 1u);
  ASSERT_EQ(AuditRows("category_activate").size(), 1u);
  EXPECT_EQ(AuditRows("category_activate")[0].EntityID, "c");
}

// A category the full disk cannot make or switch is refused 507 with the
// storage text, not "Could not create category".
TEST_F(DesignerTest, AFullDiskIsNamedAsTheStorageFailing) {
  FillTheDiskFor("categories");
  EXPECT_TRUE(RefusedForTheDisk(PostForm("/api/designer/categories", manager_token_, {{"name", "Snacks"}}), false));
  // Category c has no items, so this request gets as far as the write instead of stopping at the
  // 409 for active items.
  EXPECT_TRUE(
      RefusedForTheDisk(PostForm("/api/designer/categories/c/active", manager_token_, {{"active", "0"}}), false));
  // Neither failed write may leave anything behind: no fourth category, and c still active.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM categories"), 3);
  EXPECT_EQ(Int("SELECT is_active FROM categories WHERE id = 'c'"), 1);
}

// Listed ids take their positions from the list, and categories left out follow after them.
// Posting "b,a" therefore gives b, a, c, and posting c, zz, a gives c, a, b although zz matches no
// category.
TEST_F(DesignerTest, ReorderTakesTheListInEveryFormAPageSends) {
  struct Case {
    std::string what;
    Fields form;
    std::string order, audited;
  } cases[] = {
      {"one value split at its commas and trimmed", {{"ids", " b , a,"}}, "b,a,c", "b,a"},
      {"repeated values, an unknown id using up its place", {{"ids", "c"}, {"ids", "zz"}, {"ids", "a"}}, "c,a,b", "c,zz,a"},
      {"blank values among repeated ones are dropped", {{"ids", "b"}, {"ids", " "}, {"ids", "c"}}, "b,c,a", "b,c"},
  };
  for (const auto& c : cases) {
    // Each case stores a new order, so the seed order is put back first; otherwise a case would
    // start from the result of the one before.
    Exec("UPDATE categories SET sort_order = CASE id WHEN 'a' THEN 0 WHEN 'b' THEN 1 ELSE 2 END");
    // Cleared so that the single row expected below can only come from this case.
    Exec("DELETE FROM audit_log");
    auto res = PostForm("/api/designer/categories/reorder", manager_token_, c.form);
    EXPECT_EQ(res.status, 204) << c.what << ": " << res.body;
    EXPECT_EQ(res.Header("HX-Trigger"), "") << c.what << ": the page has moved the row itself";
    EXPECT_EQ(Order(), c.order) << c.what;
    auto rows = AuditRows("category_reorder");
    ASSERT_EQ(rows.size(), 1u) << c.what;
    // The audit row keeps the ids as posted, the unknown one included, but without the blanks.
    EXPECT_EQ(rows[0].EntityID, c.audited) << c.what;
  }
  // Checks the state the last case left: it posted b, then c, so c stands second.
  EXPECT_EQ(Int("SELECT sort_order FROM categories WHERE id = 'c'"), 1) << "the listed ids take 0, 1, …";

  const std::string b = "cvdesignerboundary";
  // A hand-built multipart body with one ids field. The format requires CRLF line ends and the
  // boundary led by two dashes, with two more after it at the end.
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"ids\"\r\n\r\nc,b\r\n--" + b + "--\r\n";
  auto multipart = client_.Do("POST", URL("/api/designer/categories/reorder"), body,
                              {Cookie(manager_token_), "Content-Type: multipart/form-data; boundary=" + b});
  EXPECT_EQ(multipart.status, 204) << multipart.body;
  // The order before this post was b, c, a, so the expected result can only come from the
  // multipart list being read; a was not listed and stays last.
  EXPECT_EQ(Order(), "c,b,a");
}

TEST_F(DesignerTest, AFollowingTillThatCannotReachItsMainTillWritesNothing) {
  // The settings are replaced after SetUp has started the server, so the test relies on the
  // handlers seeing the change through the same deps_.
  deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  // The main till's address points at a port of this machine where no server is expected, so the
  // connection fails without leaving the host.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://127.0.0.1:1"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", "bearer-1"));
  // One valid request for each category write. On a till that follows no other, each would be
  // stored, so a 502 can only come from the forwarding step.
  struct Case {
    std::string path;
    Fields form;
  } cases[] = {
      {"/api/designer/categories", {{"name", "Snacks"}}},
      {"/api/designer/categories/a", {{"name", "Renamed"}}},
      {"/api/designer/categories/c/active", {{"active", "0"}}},
      {"/api/designer/categories/reorder", {{"ids", "c,b,a"}}},
  };
  for (const auto& c : cases) {
    auto res = PostForm(c.path, manager_token_, c.form);
    EXPECT_EQ(res.status, 502) << c.path;
    // The refusal arrives as the designer's own HTML fragment, which shows that Forward answered
    // through the refuser it was given.
    EXPECT_EQ(res.body, Fragment("catalog.sync.main_till_unreachable")) << c.path;
  }
  // A failed forward must not fall back to writing locally, so every value the four requests aimed
  // at is still the seeded one.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM categories"), 3);
  EXPECT_EQ(Text("SELECT name FROM categories WHERE id = 'a'"), "Hot drinks");
  EXPECT_EQ(Int("SELECT is_active FROM categories WHERE id = 'c'"), 1);
  EXPECT_EQ(Order(), "a,b,c");
}

TEST_F(DesignerTest, ThePageOpensWhenTheQuickButtonsCannotBeRead) {
  // With the table renamed, any query that names shortcut_buttons fails, while the rest of the
  // schema stays usable.
  Exec("ALTER TABLE shortcut_buttons RENAME TO shortcut_buttons_gone");
  auto res = Get("/designer", manager_token_);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("data-testid=\"designer-page\""), std::string::npos) << res.body.substr(0, 500);
}

TEST_F(DesignerTest, ThePanelsFormsCarryTheStoredColourAndTheEditStamp) {
  // The panel's list shows a fallback colour for a category without one; its
  // form must still offer "no colour", or saving a rename would store the
  // fallback. The stamp lets a following till's main till spot a stale edit.
  Exec("UPDATE categories SET color = '#0369a1' WHERE id = 'c'");
  auto res = Get("/ui/buttons?mode=edit", manager_token_);
  ASSERT_EQ(res.status, 200);
  // Cuts out the text of one category's form. The quote right after the id keeps "a" from matching
  // the longer "/a/active" path.
  auto form = [&](std::string_view id) {
    return Between(res.body, "action=\"/api/designer/categories/" + std::string(id) + "\"", "</form>");
  };
  // Both forms must be present before their content is checked: the search for a second checked
  // choice below expects to find nothing and would pass on empty text.
  ASSERT_NE(form("a"), "");
  ASSERT_NE(form("c"), "");
  EXPECT_NE(form("a").find("value=\"\" checked"), std::string::npos) << form("a");
  // The search starts at the first palette colour, after which no choice may be marked; only the
  // empty one is.
  EXPECT_EQ(form("a").find("\" checked>", form("a").find("value=\"#")), std::string::npos) << "only one choice is checked";
  EXPECT_NE(form("c").find("value=\"#0369a1\" checked"), std::string::npos) << form("c");
  // The stamp is compared as the stored text, so the form has to carry it unchanged.
  std::string stamp = Text("SELECT updated_at FROM categories WHERE id = 'c'");
  EXPECT_NE(form("c").find("name=\"base_updated_at\" value=\"" + stamp + "\""), std::string::npos) << form("c");
}

}  // namespace
}  // namespace cv::pages::salescreen
