// Catalogue edits made on an additional till, through a real main till: each
// write the write-through table forwards is applied there by its own
// handler, and the additional till's copy follows with the pull.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>

#include "internal/pages/catalogsync/catalog_sync.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Encodes each field by itself and joins the results with "&", so the fields keep the order given
// here: {a, 1} and {b, 2} become "a=1&b=2". An empty list gives an empty body, which several steps
// below send.
std::string Form(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    std::string one = Encode({{k, v}});
    out += (out.empty() ? "" : "&") + one;
  }
  return out;
}

// What the main till recorded of a forwarded write: applied, by its pattern.
std::string AppliedCount(const Till& main, std::string_view pattern) {
  // The audit row holds the route's pattern, not the path requested, so "/api/categories/{id}"
  // counts the edits of every category. The braces in it are harmless to fmt, which reads
  // placeholders from the format string and not from the arguments. The count comes back as text.
  return main.Value(fmt::format("SELECT COUNT(*) FROM audit_log WHERE action = 'catalog_changed_via_till' AND "
                                "json_extract(data_json, '$.route') = '{}'",
                                pattern));
}

// The catalogue as both tills hold it, to compare once the copy has followed.
std::string Catalogue(const Till& t) {
  // Five lists in one string: items, variants, barcodes, categories and modifier groups. The inner
  // ORDER BY gives two tills with the same rows the same text. COALESCE matters twice: an item
  // with no category would otherwise turn to NULL and drop out of its list, and one empty table
  // would make the whole joined string NULL.
  return t.Value(
      "SELECT (SELECT group_concat(id || ':' || name || ':' || base_price || ':' || is_active || ':' || "
      "COALESCE(category_id, ''), '|') FROM (SELECT * FROM items ORDER BY id)) || ' ## ' || "
      "(SELECT COALESCE(group_concat(id || ':' || name || ':' || is_active, '|'), '') FROM (SELECT * FROM item_variants "
      "ORDER BY id)) || ' ## ' || (SELECT COALESCE(group_concat(barcode || ':' || item_id, '|'), '') FROM (SELECT * "
      "FROM item_barcodes ORDER BY barcode)) || ' ## ' || (SELECT COALESCE(group_concat(id || ':' || name, '|'), '') FROM "
      "(SELECT * FROM categories ORDER BY id)) || ' ## ' || (SELECT COALESCE(group_concat(id || ':' || name, '|'), "
      "'') FROM (SELECT * FROM item_modifier_groups ORDER BY id))");
}

// The main till gets its seed rows, two more tills join it, and one of them then sends the writes
// one after another. Each is checked on the main till straight away; the copies on the additional
// tills are compared once at the end, as they follow in their own time.
TEST(FleetCatalog, EveryForwardedCatalogueWriteIsAppliedOnTheMainTillAndComesBack) {
  testsupport::TempDir tmp("cv-e2e-catalog");
  // The bar till sends every write. The kitchen till sends none, so whatever it holds at the end
  // reached it through the pull.
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar"), kitchen(tmp.path() + "/kitchen");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  // Tea has a fixed id, so its arrival on the bar till can serve as the sign that the first pull
  // is done.
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA-1', 250, 1)"));
  // This customer exists only to be erased by a later step.
  ASSERT_TRUE(main.Exec("INSERT INTO customers (id, name) VALUES ('cust-1', 'Ada')"));
  // The sample data a shop may start with, one row of each to remove and to keep.
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked, is_sample_data) VALUES "
                        "('demo-1', 'Sample cake', 'DEMO-1', 300, 1, 1), ('demo-2', 'Sample pie', 'DEMO-2', 300, 1, 1)"));
  ASSERT_TRUE(main.Exec("INSERT INTO promotions (code, type, value, is_sample_data) VALUES ('DEMO1', 'amount', 100, 1), "
                        "('DEMO2', 'amount', 100, 1)"));
  joinByCode(main, bar, "Bar");
  joinByCode(main, kitchen, "Kitchen");
  // The PIN was chosen on the main till alone, so this login also shows that the bar till knows it
  // after joining.
  ASSERT_EQ(bar.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  // The writes start only once the bar till holds a copy of the catalogue, since it is that till's
  // own pages that take them.
  ASSERT_TRUE(testsupport::Eventually([&] { return bar.Value("SELECT COUNT(*) FROM items WHERE id = 'item-tea'") == "1"; }, 120s));

  // The ids the main till gave the records this run makes.
  std::string item, item2, variant, category, designer_category, group;
  // Ids are read from the main till, which gives them out; the bar till's copy may still be behind
  // at that moment.
  auto id_of = [&](std::string_view sql) { return main.Value(sql); };
  // One write to send. Path and form are functions because the ids they use do not exist yet when
  // the list is built: as a plain string, "/api/categories/" + category would stay without its id
  // for good. The lambdas hold the id variables by reference and read them when their step runs.
  // The optional last function picks up the id a step has created.
  struct Step {
    std::string pattern;
    std::function<std::string()> path;
    std::function<Fields()> form;
    std::function<void()> after = [] {};
  };
  // Thirteen digits with a fitting EAN-13 check digit: 20 from the odd places plus 3 times 23 from
  // the even ones makes 89, and the final 1 brings it to 90. The steps add it, delete it and add
  // it again.
  const std::string barcode = "4006381333931";
  // The order matters. A step that creates a record comes before those that use its id, groups are
  // attached before they are detached, and the second item is deleted only after it has been
  // hidden and shown again. The single sample rows are removed or kept before the step that clears
  // the sample catalogue. A new step belongs after whatever creates its ids.
  const std::vector<Step> steps = {
      {"POST /api/catalog/item", [] { return "/api/catalog/item"; },
       [] { return Fields{{"name", "Scone"}, {"price", "350"}, {"sku", "SCONE-1"}}; },
       [&] { item = id_of("SELECT id FROM items WHERE sku = 'SCONE-1'"); }},
      {"POST /api/catalog/item", [] { return "/api/catalog/item"; },
       [] { return Fields{{"name", "Bun"}, {"price", "200"}, {"sku", "BUN-1"}}; },
       [&] { item2 = id_of("SELECT id FROM items WHERE sku = 'BUN-1'"); }},
      {"POST /api/catalog/item/update", [] { return "/api/catalog/item/update"; },
       [&] { return Fields{{"id", item}, {"name", "Scone XL"}, {"price", "400"}, {"sku", "SCONE-1"}}; }},
      {"POST /api/catalog/item-cost", [] { return "/api/catalog/item-cost"; },
       [&] { return Fields{{"panelItem", item}, {"cost", "1.20"}}; }},
      {"POST /api/catalog/item-lead-time", [] { return "/api/catalog/item-lead-time"; },
       [&] { return Fields{{"panelItem", item}, {"leadTimeDays", "3"}}; }},
      {"POST /api/catalog/item-reorder-level", [] { return "/api/catalog/item-reorder-level"; },
       [&] { return Fields{{"panelItem", item}, {"reorderLevel", "5"}}; }},
      {"POST /api/catalog/variant", [] { return "/api/catalog/variant"; },
       [&] { return Fields{{"itemId", item}, {"name", "Large"}, {"price", "450"}, {"sku", "SCONE-L"}, {"panelItem", item}}; },
       [&] { variant = id_of("SELECT id FROM item_variants WHERE sku = 'SCONE-L'"); }},
      {"POST /api/catalog/barcode", [] { return "/api/catalog/barcode"; },
       [&] { return Fields{{"barcode", barcode}, {"itemId", item}, {"panelItem", item}}; }},
      {"POST /api/catalog/barcode/delete", [] { return "/api/catalog/barcode/delete"; },
       [&] { return Fields{{"barcode", barcode}, {"panelItem", item}}; }},
      {"POST /api/catalog/barcode", [] { return "/api/catalog/barcode"; },
       [&] { return Fields{{"barcode", barcode}, {"itemId", item}, {"panelItem", item}}; }},
      {"POST /api/catalog/variant/deactivate", [] { return "/api/catalog/variant/deactivate"; },
       [&] { return Fields{{"id", variant}, {"panelItem", item}}; }},
      {"POST /api/categories", [] { return "/api/categories"; }, [] { return Fields{{"name", "Bakery"}}; },
       [&] { category = id_of("SELECT id FROM categories WHERE name = 'Bakery'"); }},
      {"POST /api/categories/{id}", [&] { return "/api/categories/" + category; },
       [] { return Fields{{"name", "Bakes"}}; }},
      {"POST /api/categories/reorder", [] { return "/api/categories/reorder"; },
       [&] { return Fields{{"ids", category}}; }},
      {"POST /api/categories/{id}/active", [&] { return "/api/categories/" + category + "/active"; },
       [] { return Fields{{"active", "1"}}; }},
      {"POST /api/designer/categories", [] { return "/api/designer/categories"; },
       [] { return Fields{{"name", "Snacks"}, {"color", "#be185d"}}; },
       [&] { designer_category = id_of("SELECT id FROM categories WHERE name = 'Snacks'"); }},
      {"POST /api/designer/categories/{id}", [&] { return "/api/designer/categories/" + designer_category; },
       [] { return Fields{{"name", "Nibbles"}, {"color", ""}}; }},
      {"POST /api/designer/categories/reorder", [] { return "/api/designer/categories/reorder"; },
       [&] { return Fields{{"ids", designer_category + "," + category}}; }},
      {"POST /api/designer/categories/{id}/active",
       [&] { return "/api/designer/categories/" + designer_category + "/active"; },
       [] { return Fields{{"active", "1"}}; }},
      {"POST /api/catalog/modifier-group", [] { return "/api/catalog/modifier-group"; },
       [] { return Fields{{"name", "Milk"}, {"maxSelect", "1"}}; },
       [&] { group = id_of("SELECT id FROM item_modifier_groups WHERE name = 'Milk'"); }},
      {"POST /api/catalog/modifier-option", [] { return "/api/catalog/modifier-option"; },
       [&] { return Fields{{"groupId", group}, {"name", "Oat"}, {"priceDeltaMajor", "0.30"}}; }},
      {"POST /api/catalog/modifier-group/attach", [] { return "/api/catalog/modifier-group/attach"; },
       [&] { return Fields{{"groupId", group}, {"itemId", item}}; }},
      {"POST /api/catalog/modifier-group/detach", [] { return "/api/catalog/modifier-group/detach"; },
       [&] { return Fields{{"groupId", group}, {"itemId", item}}; }},
      {"POST /api/catalog/modifier-group/attach-category", [] { return "/api/catalog/modifier-group/attach-category"; },
       [&] { return Fields{{"groupId", group}, {"categoryId", category}}; }},
      {"POST /api/catalog/modifier-group/detach-category", [] { return "/api/catalog/modifier-group/detach-category"; },
       [&] { return Fields{{"groupId", group}, {"categoryId", category}}; }},
      {"POST /api/catalog/modifier-group/delete", [] { return "/api/catalog/modifier-group/delete"; },
       [&] { return Fields{{"groupId", group}}; }},
      {"POST /api/buttons/add", [] { return "/api/buttons/add"; },
       [&] { return Fields{{"label", "Scone"}, {"code", "SCONE-1"}, {"itemId", item}}; }},
      {"POST /api/buttons/reorder", [] { return "/api/buttons/reorder"; },
       [] { return Fields{{"codes", "SCONE-1,TEA-1"}}; }},
      {"POST /api/buttons/recategorize", [] { return "/api/buttons/recategorize"; },
       [&] { return Fields{{"item_id", item}, {"category_id", category}}; }},
      {"POST /api/buttons/hide", [] { return "/api/buttons/hide"; }, [&] { return Fields{{"itemId", item2}}; }},
      {"POST /api/buttons/unhide", [] { return "/api/buttons/unhide"; }, [&] { return Fields{{"itemId", item2}}; }},
      {"POST /api/buttons/unhide-all", [] { return "/api/buttons/unhide-all"; }, [] { return Fields{}; }},
      {"POST /api/buttons/remove", [] { return "/api/buttons/remove"; }, [] { return Fields{{"code", "SCONE-1"}}; }},
      {"POST /api/buttons/remove-from-grid", [] { return "/api/buttons/remove-from-grid"; },
       [&] { return Fields{{"itemId", item2}}; }},
      {"POST /api/buttons/delete-item", [] { return "/api/buttons/delete-item"; },
       [&] { return Fields{{"itemId", item2}}; }},
      {"POST /api/promotions", [] { return "/api/promotions"; },
       [] {
         // The code given here is the one the next two steps carry in their paths, so they fail if
         // this promotion was not created.
         return Fields{{"code", "SPRING"}, {"type", "amount"}, {"value_amount", "1.00"}, {"idempotency_key", "k-1"}};
       }},
      {"POST /api/promotions/{code}/edit", [] { return "/api/promotions/SPRING/edit"; },
       [] { return Fields{{"type", "amount"}, {"value_amount", "1.50"}}; }},
      {"POST /api/promotions/{code}/active", [] { return "/api/promotions/SPRING/active"; },
       [] { return Fields{{"active", "0"}}; }},
      {"POST /api/data/customers/erase", [] { return "/api/data/customers/erase"; },
       [] { return Fields{{"id", "cust-1"}, {"override_pin", "2468"}}; }},
      {"POST /api/catalog/item/deactivate", [] { return "/api/catalog/item/deactivate"; },
       [&] { return Fields{{"id", item2}}; }},
      {"POST /api/data/cleanup-catalog", [] { return "/api/data/cleanup-catalog"; },
       [] { return Fields{{"override_pin", "2468"}}; }},
      {"POST /api/settings/demo-item/{id}/remove", [] { return "/api/settings/demo-item/demo-1/remove"; },
       [] { return Fields{}; }},
      {"POST /api/settings/demo-item/{id}/keep", [] { return "/api/settings/demo-item/demo-2/keep"; },
       [] { return Fields{}; }},
      {"POST /api/settings/demo-promo/{code}/remove", [] { return "/api/settings/demo-promo/DEMO1/remove"; },
       [] { return Fields{}; }},
      {"POST /api/settings/demo-promo/{code}/keep", [] { return "/api/settings/demo-promo/DEMO2/keep"; },
       [] { return Fields{}; }},
      {"POST /api/settings/remove-demo-catalogue", [] { return "/api/settings/remove-demo-catalogue"; },
       [] { return Fields{}; }},
  };
  // Holds each pattern once, although creating an item and adding a barcode are both sent twice.
  std::set<std::string> proven;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.pattern);
    // Counted anew for each step because patterns repeat: the second item creation has to take its
    // count from 1 to 2, not from 0 to 1.
    const std::string before = AppliedCount(main, s.pattern);
    // This is where the path and form are worked out, with the ids that earlier steps have filled
    // in.
    Reply r = bar.Do("POST", s.path(), Form(s.form()), {"HX-Request: true"});
    // Success pages and redirects both pass; only client and server errors, from 400 up, fail.
    EXPECT_LT(r.status, 400) << r.status << " " << r.body.substr(0, 1500);
    // A refusal can be shown inside a page whose status looks fine, so the text is searched as
    // well.
    EXPECT_EQ(r.body.find("main till refused"), std::string::npos) << r.body.substr(0, 1500);
    // Exactly one more: no increase means the write never got there, and two would mean it was
    // applied twice. COUNT(*) answers a number even when nothing matches, which std::stoi relies
    // on. On failure the last 3000 characters of the main till's output are shown. The size is
    // compared first because the subtraction is unsigned: 5000 characters start at 2000, while
    // 1000 would wrap round instead of going below zero.
    EXPECT_EQ(AppliedCount(main, s.pattern), std::to_string(std::stoi(before) + 1))
        << "applied by the main till's handler: " << main.Output().substr(main.Output().size() > 3000 ? main.Output().size() - 3000 : 0);
    // Runs after the main till has been seen to apply the write, so the new record can be looked
    // up there.
    s.after();
    // The checks above do not end the loop, so a pattern is entered even when its step failed;
    // that failure has been reported by then. The set answers only which routes were tried.
    proven.insert(s.pattern);
  }
  // Created as "Scone" at 350 and updated to 400. The later cost, stock and button steps must
  // leave both name and price alone.
  EXPECT_EQ(main.Value("SELECT name || ':' || base_price FROM items WHERE sku = 'SCONE-1'"), "Scone XL:400");
  // One row after adding, deleting and adding again: the deletion took effect and the second add
  // was not doubled.
  EXPECT_EQ(main.Value("SELECT COUNT(*) FROM item_barcodes WHERE barcode = '" + barcode + "'"), "1");
  EXPECT_EQ(main.Value("SELECT name FROM categories WHERE id = '" + category + "'"), "Bakes");
  // The audit row belongs to the till that applies a write, so the one that only passes it on must
  // have none.
  EXPECT_EQ(bar.Value("SELECT COUNT(*) FROM audit_log WHERE action = 'catalog_changed_via_till'"), "0")
      << "nothing is written on the additional till itself";

  // Every row of the table travelled.
  std::vector<std::string> unproven;
  // Goes through the real route table, not the list above, so a route added there without a step
  // here is noticed.
  for (const auto& row : pages::catalogsync::Routes()) {
    if (!proven.count(std::string(row.Pattern))) unproven.push_back(std::string(row.Pattern));
  }
  // Comparing with an empty list, where a check of the size would do, makes a failure print the
  // patterns that have no step.
  EXPECT_EQ(unproven, std::vector<std::string>{});
  EXPECT_EQ(main.Value("SELECT COUNT(*) FROM items WHERE id = 'demo-1'"), "0");
  // The kept sample item lost its sample mark, and for that reason it is still there after the
  // last step removed the rest of the sample catalogue.
  EXPECT_EQ(main.Value("SELECT is_sample_data FROM items WHERE id = 'demo-2'"), "0");

  // Both additional tills come to hold the main till's catalogue.
  const std::string on_main = Catalogue(main);
  // The main till's text was taken after the last write, so it is a fixed target while the copies
  // catch up. Each till has its own limit of 120 seconds.
  for (Till* t : {&bar, &kitchen}) {
    // The message reads the catalogue again after the wait has run out, so it may be slightly
    // newer than the last text compared.
    EXPECT_TRUE(testsupport::Eventually([&] { return Catalogue(*t) == on_main; }, 120s))
        << Catalogue(*t) << "\n  vs the main till's\n" << on_main;
  }
}

}  // namespace
}  // namespace cv::e2e
