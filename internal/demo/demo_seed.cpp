/*
 * Fills a till's database with sample rows and later takes them out again, leaving those that
 * other work refers to. Items, customers and promotions are recognised by the is_sample_data flag;
 * categories, brands and the tax code by their sample id alone. A bulk removal is one transaction:
 * it counts the flagged rows, chooses strict or relaxed matching, loads the sample lists into
 * temporary tables, deletes, then lists what stayed with a reason. The single-row calls delete one
 * row or clear its flag, which makes it the shop's own.
 */
#include "internal/demo/demo_seed.h"

#include <fmt/format.h>

#include <optional>
#include <span>

#include "internal/db/db.h"
#include "internal/db/sql_json.h"
#include "internal/db/sql_batch.h"
#include "internal/db/sql_reads.h"
#include "internal/demo/sample_set.h"

namespace cv::demo {

// The two not-found errors also cover a row that exists but is not flagged as sample data, so a
// caller cannot tell that case from a missing row.
const Error ErrDemoItemNotFound("demo item not found");
const Error ErrDemoItemHasTrading("demo item has trading history");
const Error ErrDemoPromoNotFound("demo promo not found");
const Error ErrDemoPromoTargeted("demo promo is targeted at a customer");

namespace {

// "<sentinel>: <detail>", still testable for the sentinel.
Error refusal(const Error& sentinel, std::string_view detail) {
  // The detail follows the sentinel's own text: a targeted promotion with code ABC gives "demo
  // promo is targeted at a customer: ABC".
  return Errorw(fmt::format("{}: {}", sentinel.message(), detail), {sentinel});
}

// The result is pasted into SQL text, where a table name cannot be a bound parameter, so it must
// stay a fixed literal. A value outside the enumerators falls through to "items".
std::string_view tableName(SampleTable t) {
  switch (t) {
    case SampleTable::Items: return "items";
    case SampleTable::Customers: return "customers";
    case SampleTable::Promotions: return "promotions";
  }
  return "items";
}

// --- Seeding -------------------------------------------------------------------

// Every insert ignores a row that clashes with one already there, and every
// reference is looked up by the sample id, so a skipped row leaves its
// dependants out (or, for a brand or category, the reference empty) instead
// of failing the seed or borrowing a shop row of the same name.
Status seedCatalogue(const Context& ctx, db::Querier& q) {
  // The parent is looked up as each row goes in, so the list has to name a parent before its
  // children; a child inserted first would be stored with an empty parent_id and a second seed
  // would not mend it.
  for (const SampleCategory& c : SampleCategories()) {
    auto r = q.Exec(ctx,
                    "INSERT OR IGNORE INTO categories (id, name, parent_id, sort_order) "
                    "VALUES (?1, ?2, (SELECT id FROM categories WHERE id = ?3), ?4)",
                    c.id, c.name, c.parent_id, c.sort_order);
    if (!r) return Fail(r.error());
  }
  for (const SampleBrand& b : SampleBrands()) {
    auto r = q.Exec(ctx, "INSERT OR IGNORE INTO brands (id, name) VALUES (?, ?)", b.id, b.name);
    if (!r) return Fail(r.error());
  }
  // Goes in before the items, whose tax_code_id is looked up from tax_codes while they are
  // inserted.
  const SampleTaxCode& tax = SampleCafeTaxCode();
  if (auto r = q.Exec(ctx,
                      "INSERT OR IGNORE INTO tax_codes (id, name, rate_basis_points, takeaway_rate_basis_points, "
                      "is_active) VALUES (?, ?, ?, ?, 1)",
                      tax.id, tax.name, tax.rate_bp, tax.takeaway_rate_bp);
      !r) {
    return Fail(r.error());
  }

  for (const SampleItem& it : SampleItems()) {
    // An empty barcode is what marks a café item here. It decides the fallback tax code, turns
    // stock tracking off, and skips the barcode, image and inventory rows.
    const bool cafe = it.barcode.empty();
    // A café item whose café code did not land is sold at the standard rate.
    const std::string_view fallback_tax = cafe ? kSampleStandardTax : it.tax_code_id;
    // The tax lookup tries the item's own code first and the fallback second. For an item with a
    // barcode both are the same code, so a missing code leaves tax_code_id NULL. The last two
    // values are derived: unit "kg" gives is_weighed 1, and a café item gets stock_untracked 1.
    auto r = q.Exec(ctx,
                    "INSERT OR IGNORE INTO items (id, sku, name, description, category_id, brand_id, unit, base_price, "
                    "cost_price, tax_code_id, is_active, is_weighed, stock_untracked, is_sample_data) "
                    "VALUES (?1, ?2, ?3, ?4, (SELECT id FROM categories WHERE id = ?5), "
                    "(SELECT id FROM brands WHERE id = ?6), ?7, ?8, ?9, "
                    "COALESCE((SELECT id FROM tax_codes WHERE id = ?10), (SELECT id FROM tax_codes WHERE id = ?11)), "
                    "1, ?12, ?13, 1)",
                    it.id, it.sku, it.name, it.description, it.category_id, it.brand_id, it.unit, it.base_price,
                    it.cost_price, it.tax_code_id, fallback_tax, int64_t{it.unit == "kg"}, int64_t{cafe});
    if (!r) return Fail(r.error());
    if (cafe) continue;
    // OR IGNORE does not cover a foreign key violation in SQLite, so the EXISTS test is what
    // leaves this row out when the item was skipped.
    r = q.Exec(ctx,
               "INSERT OR IGNORE INTO item_barcodes (barcode, item_id, barcode_type, is_primary) "
               "SELECT ?1, ?2, 'EAN13', 1 WHERE EXISTS (SELECT 1 FROM items WHERE id = ?2)",
               it.barcode, it.id);
    if (!r) return Fail(r.error());
    // Id and path are both built from the item id: an item "abc" gets image id "img_abc" and path
    // "/public/assets/items/abc/thumb.png".
    r = q.Exec(ctx,
               "INSERT OR IGNORE INTO item_images (id, item_id, role, path, sort_order) "
               "SELECT 'img_' || ?1, ?1, 'thumbnail', '/public/assets/items/' || ?1 || '/thumb.png', 0 "
               "WHERE EXISTS (SELECT 1 FROM items WHERE id = ?1)",
               it.id);
    if (!r) return Fail(r.error());
  }

  for (const SampleVariant& v : SampleVariants()) {
    // Skipping carries on down the chain: without the item there is no variant, and without the
    // variant no barcode, stock row or price history for it below.
    auto r = q.Exec(ctx,
                    "INSERT OR IGNORE INTO item_variants (id, item_id, sku, name, price, cost_price, is_active) "
                    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, 1 WHERE EXISTS (SELECT 1 FROM items WHERE id = ?2)",
                    v.id, v.item_id, v.sku, v.name, v.price, v.cost_price);
    if (!r) return Fail(r.error());
    r = q.Exec(ctx,
               "INSERT OR IGNORE INTO variant_barcodes (barcode, variant_id, barcode_type, is_primary) "
               "SELECT ?1, ?2, 'EAN13', 1 WHERE EXISTS (SELECT 1 FROM item_variants WHERE id = ?2)",
               v.barcode, v.id);
    if (!r) return Fail(r.error());
  }

  // Stock rows and price history are keyed by the sample id, so a second
  // seed finds them in place.
  for (const SampleItem& it : SampleItems()) {
    if (!it.barcode.empty()) {
      // Needs the sample location as well as the item; in a database without that location no
      // stock row is written and the seed still succeeds.
      auto r = q.Exec(ctx,
                      "INSERT OR IGNORE INTO inventory (id, item_id, location_id, quantity, reorder_level) "
                      "SELECT 'inv_' || ?1, ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM items WHERE id = ?1) "
                      "AND EXISTS (SELECT 1 FROM stock_locations WHERE id = ?2)",
                      it.id, kSampleLocation, it.stock, it.reorder_level);
      if (!r) return Fail(r.error());
    }
  }
  for (const SampleVariant& v : SampleVariants()) {
    // Items and variants share the "inv_" prefix here and "ph_" below, so a sample variant must
    // not have the same id as a sample item, or its row would be ignored as a clash.
    auto r = q.Exec(ctx,
                    "INSERT OR IGNORE INTO inventory (id, variant_id, location_id, quantity, reorder_level) "
                    "SELECT 'inv_' || ?1, ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM item_variants WHERE id = ?1) "
                    "AND EXISTS (SELECT 1 FROM stock_locations WHERE id = ?2)",
                    v.id, kSampleLocation, v.stock, v.reorder_level);
    if (!r) return Fail(r.error());
  }
  for (const SampleItem& it : SampleItems()) {
    // Unlike stock, price history is written for café items too.
    auto r = q.Exec(ctx,
                    "INSERT OR IGNORE INTO price_history (id, item_id, price, starts_at) "
                    "SELECT 'ph_' || ?1, ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM items WHERE id = ?1)",
                    it.id, it.base_price, kSamplePricesFrom);
    if (!r) return Fail(r.error());
  }
  for (const SampleVariant& v : SampleVariants()) {
    auto r = q.Exec(ctx,
                    "INSERT OR IGNORE INTO price_history (id, variant_id, price, starts_at) "
                    "SELECT 'ph_' || ?1, ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM item_variants WHERE id = ?1)",
                    v.id, v.price, kSamplePricesFrom);
    if (!r) return Fail(r.error());
  }

  // Buttons carry no picture of their own: the tile shows the item's.
  int64_t order = 0;
  for (const SampleQuickButton& b : SampleQuickButtons()) {
    // The position advances for every button in the list, also for one that is skipped. If the
    // second of three has no item, the other two keep sort_order 0 and 2.
    auto r = q.Exec(ctx,
                    "INSERT OR IGNORE INTO shortcut_buttons (barcode, item_id, label, sort_order, updated_at) "
                    "SELECT ?1, ?2, ?3, ?4, strftime('%Y-%m-%d %H:%M:%f', 'now') "
                    "WHERE EXISTS (SELECT 1 FROM items WHERE id = ?2)",
                    b.code, b.item_id, b.label, order++);
    if (!r) return Fail(r.error());
  }
  return Ok();
}

Status seedCustomersPromos(const Context& ctx, db::Querier& q) {
  for (const SampleCustomer& c : SampleCustomers()) {
    // A clash leaves the existing row exactly as it is, so a shop customer or promotion that was
    // there first does not become sample data.
    auto r = q.Exec(ctx,
                    "INSERT OR IGNORE INTO customers (id, name, phone, phone_e164, email, address, postcode, "
                    "loyalty_no, is_sample_data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)",
                    c.id, c.name, c.phone, c.phone_e164, c.email, c.address, c.postcode, c.loyalty_no);
    if (!r) return Fail(r.error());
  }
  for (const SamplePromo& p : SamplePromos()) {
    // customer_id, starts_at and ends_at are not set. The strict removal counts a promotion as
    // unedited only while both dates are NULL, and neither mode deletes one with a customer.
    auto r = q.Exec(ctx,
                    "INSERT OR IGNORE INTO promotions (code, type, value, description, is_active, is_sample_data) "
                    "VALUES (?, ?, ?, ?, 1, 1)",
                    p.code, p.type, p.value, p.description);
    if (!r) return Fail(r.error());
  }
  return Ok();
}

// --- What refers to a row --------------------------------------------------------

// A parked basket names a row through a member called key with its id.
std::string heldNames(std::string_view table, std::string_view key, std::string_view match) {
  // The match is an SQL fragment such as "= i.id", not a value, and may name the outer query's
  // alias. Only fixed text belongs here, never input.
  return db::JSONTextMemberExists(table, "payload", key, match);
}

// Over an item named i.
std::string itemHeld() {
  // Builds four tests joined by OR, an item test and a variant test for each of the two tables.
  // There are no outer parentheses, so a caller that negates or extends the result must add them.
  std::string sql;
  for (std::string_view t : {"held_sales", "held_sales_archive"}) {
    if (!sql.empty()) sql += " OR ";
    sql += heldNames(t, "item_id", "= i.id") + " OR " +
           heldNames(t, "variant_id", "IN (SELECT v.id FROM item_variants v WHERE v.item_id = i.id)");
  }
  return sql;
}

// True for an item i that live or archived records refer to. Sales and stock movements are tested
// by item and through its variants, age checks and shrinkage by item only: twelve EXISTS tests
// joined by OR, again without outer parentheses.
std::string itemHistory() {
  std::string sql;
  for (std::string_view t : {"sale_lines", "sale_lines_archive", "stock_movements", "stock_movements_archive"}) {
    if (!sql.empty()) sql += " OR ";
    sql += fmt::format(
        "EXISTS (SELECT 1 FROM {0} x WHERE x.item_id = i.id) OR EXISTS (SELECT 1 FROM {0} x JOIN item_variants v "
        "ON v.id = x.variant_id WHERE v.item_id = i.id)",
        t);
  }
  for (std::string_view t :
       {"age_verifications", "age_verifications_archive", "shrinkage_events", "shrinkage_events_archive"}) {
    // Can start with OR unconditionally, because the first loop has already put text into sql.
    sql += fmt::format(" OR EXISTS (SELECT 1 FROM {} x WHERE x.item_id = i.id)", t);
  }
  return sql;
}

// The first match wins, so an item both in a parked basket and in past sales is reported as held.
// ELSE means only that neither test matched: after a bulk removal that explains why the row
// stayed, while RemoveDemoItem reads it as leave to delete. The reasons are pasted between single
// quotes and must not contain one.
std::string itemReason() {
  return fmt::format("CASE WHEN {} THEN '{}' WHEN {} THEN '{}' ELSE '{}' END", itemHeld(), kKeptHeld, itemHistory(),
                     kKeptHistory, kKeptEdited);
}

// Over a customer named c.
std::string customerHeld() {
  // Covers parked baskets, live and archived, for the customer named c in the outer query.
  return heldNames("held_sales", "customer_id", "= c.id") + " OR " +
         heldNames("held_sales_archive", "customer_id", "= c.id");
}

// Looks at sales only, live and archived; a promotion aimed at the customer is a separate test in
// runCustomerRemoval.
std::string customerHistory() {
  return "EXISTS (SELECT 1 FROM sales s WHERE s.customer_id = c.id) OR "
         "EXISTS (SELECT 1 FROM sales_archive s WHERE s.customer_id = c.id)";
}

// The till has no real trading history while no sale line or stock movement,
// live or archived, refers to an item of the shop's own, directly or through
// one of its variants. Then an edited sample row goes too; otherwise only
// rows that still read as seeded do.
Result<bool> demoTillHasNoRealHistory(const Context& ctx, db::Querier& q) {
  // Selects a single expression, 1 AND eight NOT EXISTS tests, so there is always one row holding
  // 1 or 0. The joins drop lines whose item no longer exists, so those do not count as real trade.
  // Lines of a sample item that was kept as the shop's own do count, since its flag is now 0.
  std::string sql = "SELECT 1";
  for (std::string_view t : {"sale_lines", "sale_lines_archive", "stock_movements", "stock_movements_archive"}) {
    sql += fmt::format(
        " AND NOT EXISTS (SELECT 1 FROM {0} x JOIN items i ON i.id = x.item_id WHERE i.is_sample_data = 0)"
        " AND NOT EXISTS (SELECT 1 FROM {0} x JOIN item_variants v ON v.id = x.variant_id JOIN items i "
        "ON i.id = v.item_id WHERE i.is_sample_data = 0)",
        t);
  }
  auto v = q.QueryRow(ctx, sql).Get<int64_t>();
  if (!v) return Fail(Wrap(v.error(), "check till trading history"));
  return *v == 1;
}

// Temporary tables belong to the connection; one a pooled connection still
// holds from an earlier run goes first.
Status createTemp(const Context& ctx, db::Querier& q, std::string_view name, std::string_view columns) {
  // The temp. prefix keeps the drop away from a table of the same name in the main database. Later
  // statements use the bare name, which SQLite looks up among temporary tables first.
  if (auto r = q.Exec(ctx, fmt::format("DROP TABLE IF EXISTS temp.{}", name)); !r) return Fail(r.error());
  if (auto r = q.Exec(ctx, fmt::format("CREATE TEMP TABLE {} ({})", name, columns)); !r) return Fail(r.error());
  return Ok();
}

// Runs as the last step of a removal, before its commit, so the connection does not carry the
// tables into its next use.
Status dropTemps(const Context& ctx, db::Querier& q, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (auto r = q.Exec(ctx, fmt::format("DROP TABLE IF EXISTS temp.{}", n)); !r) return Fail(r.error());
  }
  return Ok();
}

// Has to name every table that loadCatalogueLists and runCatalogueRemoval create; one left out
// would stay on the connection until a later run drops it.
constexpr std::string_view kCatalogueTemps[] = {"demo_seed_items", "demo_seed_categories", "demo_seed_brands",
                                                "demo_seed_tax_codes", "demo_seed_removable"};
constexpr std::string_view kCustomerTemps[] = {"demo_seed_customers", "demo_seed_promos",
                                               "demo_seed_customers_removable"};

// Items and the tax code bring along the columns that are compared to detect an edit. Categories
// and brands bring only their ids, because their removal asks just whether anything still uses
// them.
Status loadCatalogueLists(const Context& ctx, db::Querier& q) {
  if (auto st = createTemp(ctx, q, "demo_seed_items", "id TEXT PRIMARY KEY, sku TEXT, name TEXT, base_price INTEGER");
      !st) {
    return st;
  }
  // The 4 stands for the columns in the insert and has to agree with the values bound for each row
  // in the lambda.
  if (auto st = db::InsertBatched(ctx, q, "INSERT INTO demo_seed_items (id, sku, name, base_price)", 4, SampleItems(),
                                  [](db::ParamBinder& b, const SampleItem& it) {
                                    b.Text(it.id).TextOrNull(it.sku).Text(it.name).Int64(it.base_price);
                                  });
      !st) {
    return st;
  }
  if (auto st = createTemp(ctx, q, "demo_seed_categories", "id TEXT PRIMARY KEY"); !st) return st;
  if (auto st = db::InsertBatched(ctx, q, "INSERT INTO demo_seed_categories (id)", 1, SampleCategories(),
                                  [](db::ParamBinder& b, const SampleCategory& c) { b.Text(c.id); });
      !st) {
    return st;
  }
  if (auto st = createTemp(ctx, q, "demo_seed_brands", "id TEXT PRIMARY KEY"); !st) return st;
  if (auto st = db::InsertBatched(ctx, q, "INSERT INTO demo_seed_brands (id)", 1, SampleBrands(),
                                  [](db::ParamBinder& b, const SampleBrand& br) { b.Text(br.id); });
      !st) {
    return st;
  }
  if (auto st = createTemp(ctx, q, "demo_seed_tax_codes",
                           "id TEXT PRIMARY KEY, name TEXT, rate_basis_points INTEGER, takeaway_rate_basis_points "
                           "INTEGER");
      !st) {
    return st;
  }
  const SampleTaxCode& tax = SampleCafeTaxCode();
  if (auto r = q.Exec(ctx, "INSERT INTO demo_seed_tax_codes VALUES (?, ?, ?, ?)", tax.id, tax.name, tax.rate_bp,
                      tax.takeaway_rate_bp);
      !r) {
    return Fail(r.error());
  }
  return Ok();
}

// Expects the lists from loadCatalogueLists on the same connection and drops them at the end.
// Items go first, because categories, brands and the tax code can go only once no item uses them.
Status runCatalogueRemoval(const Context& ctx, db::Querier& q, bool relaxed) {
  // Computed once, before anything goes, so every delete sees the same set.
  std::string removable =
      "SELECT i.id FROM items i JOIN demo_seed_items s ON s.id = i.id WHERE i.is_sample_data = 1";
  // An item seeded at 250 and since repriced to 300 stays in strict mode and goes in relaxed mode.
  // Only these three columns count as an edit; a new description or cost price does not keep an
  // item. IS, unlike =, treats two NULLs as equal.
  if (!relaxed) removable += " AND i.sku IS s.sku AND i.name IS s.name AND i.base_price IS s.base_price";
  // The parentheses are essential: both fragments are chains of OR, and a bare NOT would negate
  // just the first test.
  removable += " AND NOT (" + itemHeld() + ") AND NOT (" + itemHistory() + ")";
  if (auto st = createTemp(ctx, q, "demo_seed_removable", "id TEXT PRIMARY KEY"); !st) return st;
  if (auto r = q.Exec(ctx, "INSERT INTO demo_seed_removable (id) " + removable); !r) return Fail(r.error());

  // Stock rows and price history do not cascade with the item.
  for (std::string_view table : {"inventory", "price_history"}) {
    // Has to run before the items are deleted, since the stock and prices of variants are found
    // through item_variants while those rows still exist.
    auto r = q.Exec(ctx, fmt::format("DELETE FROM {} WHERE item_id IN (SELECT id FROM demo_seed_removable) OR "
                                     "variant_id IN (SELECT v.id FROM item_variants v JOIN demo_seed_removable r "
                                     "ON r.id = v.item_id)",
                                     table));
    if (!r) return Fail(r.error());
  }
  if (auto r = q.Exec(ctx, "DELETE FROM items WHERE id IN (SELECT id FROM demo_seed_removable)"); !r) {
    return Fail(r.error());
  }
  // Nested categories first, so a parent emptied in this run goes too.
  for (std::string_view level : {"parent_id IS NOT NULL", "parent_id IS NULL"}) {
    // With a sample parent and one sample child, both empty, the first pass deletes the child and
    // the second then finds the parent childless. A category that still holds an item or a
    // subcategory of the shop stays. Nothing compares the name, so a renamed sample category goes
    // as well once it is empty.
    auto r = q.Exec(ctx, fmt::format("DELETE FROM categories WHERE id IN (SELECT id FROM demo_seed_categories) AND {} "
                                     "AND NOT EXISTS (SELECT 1 FROM items i WHERE i.category_id = categories.id) "
                                     "AND NOT EXISTS (SELECT 1 FROM categories c WHERE c.parent_id = categories.id)",
                                     level));
    if (!r) return Fail(r.error());
  }
  if (auto r = q.Exec(ctx,
                      "DELETE FROM brands WHERE id IN (SELECT id FROM demo_seed_brands) "
                      "AND NOT EXISTS (SELECT 1 FROM items i WHERE i.brand_id = brands.id)");
      !r) {
    return Fail(r.error());
  }
  // The café code goes only while it still reads as seeded, whatever the mode.
  if (auto r = q.Exec(ctx,
                      "DELETE FROM tax_codes WHERE EXISTS (SELECT 1 FROM demo_seed_tax_codes s WHERE s.id = "
                      "tax_codes.id AND s.name IS tax_codes.name AND s.rate_basis_points IS "
                      "tax_codes.rate_basis_points AND s.takeaway_rate_basis_points IS "
                      "tax_codes.takeaway_rate_basis_points) "
                      "AND NOT EXISTS (SELECT 1 FROM items i WHERE i.tax_code_id = tax_codes.id)");
      !r) {
    return Fail(r.error());
  }
  return dropTemps(ctx, q, kCatalogueTemps);
}

// Customers are listed by id alone because an edit to a customer never keeps it; promotions carry
// the columns that the strict mode compares.
Status loadCustomerLists(const Context& ctx, db::Querier& q) {
  if (auto st = createTemp(ctx, q, "demo_seed_customers", "id TEXT PRIMARY KEY"); !st) return st;
  if (auto st = db::InsertBatched(ctx, q, "INSERT INTO demo_seed_customers (id)", 1, SampleCustomers(),
                                  [](db::ParamBinder& b, const SampleCustomer& c) { b.Text(c.id); });
      !st) {
    return st;
  }
  if (auto st = createTemp(ctx, q, "demo_seed_promos", "code TEXT PRIMARY KEY, type TEXT, value INTEGER, description TEXT");
      !st) {
    return st;
  }
  return db::InsertBatched(ctx, q, "INSERT INTO demo_seed_promos (code, type, value, description)", 4, SamplePromos(),
                           [](db::ParamBinder& b, const SamplePromo& p) {
                             b.Text(p.code).Text(p.type).Int64(p.value).TextOrNull(p.description);
                           });
}

// The relaxed flag affects promotions only. Customers follow the same rule in both modes: no sale,
// no parked basket and no promotion aimed at them.
Status runCustomerRemoval(const Context& ctx, db::Querier& q, bool relaxed) {
  // Computed before any promotion goes, so a customer a promotion aimed at
  // stays with it.
  if (auto st = createTemp(ctx, q, "demo_seed_customers_removable", "id TEXT PRIMARY KEY"); !st) return st;
  // Any promotion that names the customer counts here, the shop's own included.
  if (auto r = q.Exec(ctx, "INSERT INTO demo_seed_customers_removable (id) SELECT c.id FROM customers c JOIN "
                           "demo_seed_customers s ON s.id = c.id WHERE c.is_sample_data = 1 AND NOT (" +
                               customerHistory() + ") AND NOT (" + customerHeld() +
                               ") AND NOT EXISTS (SELECT 1 FROM promotions p WHERE p.customer_id = c.id)");
      !r) {
    return Fail(r.error());
  }
  // The EXISTS parenthesis stays open on purpose, so that the strict comparisons can be added
  // inside it where the alias s is visible; it is closed after the if. A promotion aimed at a
  // customer is excluded in both modes.
  std::string promos =
      "DELETE FROM promotions WHERE is_sample_data = 1 AND customer_id IS NULL AND EXISTS (SELECT 1 FROM "
      "demo_seed_promos s WHERE s.code = promotions.code";
  // Strict mode also keeps a promotion that was switched off or given a start or end date, even if
  // its type, value and description are unchanged.
  if (!relaxed) {
    promos +=
        " AND promotions.is_active = 1 AND promotions.starts_at IS NULL AND promotions.ends_at IS NULL AND "
        "promotions.type IS s.type AND promotions.value IS s.value AND promotions.description IS s.description";
  }
  promos += ")";
  if (auto r = q.Exec(ctx, promos); !r) return Fail(r.error());
  if (auto r = q.Exec(ctx, "DELETE FROM customers WHERE id IN (SELECT id FROM demo_seed_customers_removable)"); !r) {
    return Fail(r.error());
  }
  return dropTemps(ctx, q, kCustomerTemps);
}

}  // namespace

// Counts by the flag alone, so a row kept as the shop's own is no longer included.
Result<int64_t> sampleCount(const Context& ctx, db::Querier& q, SampleTable table) {
  const std::string_view name = tableName(table);
  auto n = q.QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM {} WHERE is_sample_data = 1", name)).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), fmt::format("count sample {}", name)));
  return *n;
}

// Errors are passed on without another wrap, since sampleCount already names the table it was
// counting.
Result<int64_t> sampleCustomerPromoCount(const Context& ctx, db::Querier& q) {
  auto customers = sampleCount(ctx, q, SampleTable::Customers);
  if (!customers) return Fail(customers.error());
  auto promos = sampleCount(ctx, q, SampleTable::Promotions);
  if (!promos) return Fail(promos.error());
  return *customers + *promos;
}

// Only the last line commits, so a failing insert returns before anything is committed. Seeding
// again puts back sample rows deleted in the meantime, but an item kept as the shop's own is found
// by its id and not flagged again.
Status DemoSeedRepo::SeedDemoCatalogue(const Context& ctx, db::Querier& q) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin demo seed"));
  if (auto st = seedCatalogue(ctx, *tx); !st) return Fail(Wrap(st.error(), "seed demo catalogue"));
  return tx->Commit();
}

// Has a transaction of its own, apart from the catalogue's, so either seed can be run without the
// other.
Status DemoSeedRepo::SeedDemoCustomersPromos(const Context& ctx, db::Querier& q) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin demo customers/promos seed"));
  if (auto st = seedCustomersPromos(ctx, *tx); !st) return Fail(Wrap(st.error(), "seed demo customers/promos"));
  return tx->Commit();
}

Result<DemoCatalogueRemoval> DemoSeedRepo::RemoveDemoCatalogue(const Context& ctx, db::Querier& q) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin demo removal"));
  // Counted before any delete, because the number removed is worked out at the end as this count
  // less the rows kept.
  auto before = sampleCount(ctx, *tx, SampleTable::Items);
  if (!before) return Fail(before.error());
  // Chosen once, on the state before the removal, and read in the same transaction as the deletes
  // that depend on it.
  auto relaxed = demoTillHasNoRealHistory(ctx, *tx);
  if (!relaxed) return Fail(relaxed.error());
  if (auto st = loadCatalogueLists(ctx, *tx); !st) return Fail(Wrap(st.error(), "load demo id lists"));
  if (auto st = runCatalogueRemoval(ctx, *tx, *relaxed); !st) return Fail(Wrap(st.error(), "remove demo catalogue"));

  DemoCatalogueRemoval out;
  // Runs after the deletes and before the commit, so it returns exactly the sample items that
  // survived, each with its reason. COALESCE turns a missing SKU into empty text for the string
  // field.
  auto rows = tx->Query(ctx, "SELECT i.id, COALESCE(i.sku, ''), i.name, " + itemReason() +
                                 " FROM items i WHERE i.is_sample_data = 1 ORDER BY i.name");
  if (!rows) return Fail(Wrap(rows.error(), "list kept demo items"));
  while (rows->Next()) {
    KeptDemoItem k;
    if (auto st = rows->Scan(k.ID, k.SKU, k.Name, k.Reason); !st) return Fail(st.error());
    out.Kept.push_back(std::move(k));
  }
  // A list cut short by a read error must not be committed as a result: the missing rows would be
  // counted as removed.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  // With 40 sample items before and 3 kept, Removed is 37. Categories, brands and the tax code
  // that went along are not counted.
  out.Removed = *before - static_cast<int64_t>(out.Kept.size());
  return out;
}

// Follows the same steps as RemoveDemoCatalogue, but reports two kept lists and one total across
// both.
Result<DemoCustomersPromosRemoval> DemoSeedRepo::RemoveDemoCustomersPromos(const Context& ctx, db::Querier& q) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin demo customers/promos removal"));
  auto before = sampleCustomerPromoCount(ctx, *tx);
  if (!before) return Fail(before.error());
  auto relaxed = demoTillHasNoRealHistory(ctx, *tx);
  if (!relaxed) return Fail(relaxed.error());
  if (auto st = loadCustomerLists(ctx, *tx); !st) return Fail(Wrap(st.error(), "load demo customer/promo id lists"));
  if (auto st = runCustomerRemoval(ctx, *tx, *relaxed); !st) {
    return Fail(Wrap(st.error(), "remove demo customers/promos"));
  }

  DemoCustomersPromosRemoval out;
  // ELSE can name a promotion as the reason because runCustomerRemoval leaves targeted promotions
  // in place: one that held a customer back is still there.
  auto customers = tx->Query(ctx, fmt::format("SELECT c.id, c.name, CASE WHEN {} THEN '{}' WHEN {} THEN '{}' ELSE "
                                              "'{}' END FROM customers c WHERE c.is_sample_data = 1 ORDER BY c.name",
                                              customerHeld(), kKeptHeld, customerHistory(), kKeptHistory,
                                              kKeptTargeted));
  if (!customers) return Fail(Wrap(customers.error(), "list kept demo customers"));
  while (customers->Next()) {
    KeptDemoCustomer k;
    if (auto st = customers->Scan(k.ID, k.Name, k.Reason); !st) return Fail(st.error());
    out.KeptCustomers.push_back(std::move(k));
  }
  if (auto st = customers->Err(); !st) return Fail(st.error());
  auto promos = tx->Query(ctx, fmt::format("SELECT code, COALESCE(description, ''), CASE WHEN customer_id IS NOT NULL "
                                           "THEN '{}' ELSE '{}' END FROM promotions WHERE is_sample_data = 1 "
                                           "ORDER BY code",
                                           kKeptTargeted, kKeptEdited));
  if (!promos) return Fail(Wrap(promos.error(), "list kept demo promos"));
  while (promos->Next()) {
    KeptDemoPromo k;
    if (auto st = promos->Scan(k.Code, k.Description, k.Reason); !st) return Fail(st.error());
    out.KeptPromos.push_back(std::move(k));
  }
  if (auto st = promos->Err(); !st) return Fail(st.error());
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  // With 8 customers and 4 promotions before, and 2 and 1 of them kept, Removed is 12 - 3 = 9.
  out.Removed = *before - static_cast<int64_t>(out.KeptCustomers.size() + out.KeptPromos.size());
  return out;
}

// Stricter and looser than the bulk removal at once: an edited item goes whatever the till has
// traded, because the user named it, but a parked basket or any history still refuses. The item's
// category, brand and tax code are left alone, even if nothing else uses them.
Status DemoSeedRepo::RemoveDemoItem(const Context& ctx, db::Querier& q, std::string_view item_id) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin demo item removal"));
  // Two layers come back: a failed query in the outer one, and an empty inner one when no flagged
  // item has this id.
  auto reason = db::QueryOptional<std::string>(
      ctx, *tx, "SELECT " + itemReason() + " FROM items i WHERE i.id = ? AND i.is_sample_data = 1", item_id);
  if (!reason) return Fail(Wrap(reason.error(), fmt::format("check demo item {}", item_id)));
  if (!*reason) return Fail(ErrDemoItemNotFound);
  // The remaining reason, kKeptEdited, deliberately passes, since here it says only that nothing
  // refers to the item.
  if (**reason == kKeptHeld || **reason == kKeptHistory) return Fail(refusal(ErrDemoItemHasTrading, **reason));

  constexpr std::string_view kOwnedRows =
      "DELETE FROM {} WHERE item_id = ?1 OR variant_id IN (SELECT id FROM item_variants WHERE item_id = ?1)";
  // Stock and prices go before the item, while its variants can still be looked up. Both uses of
  // ?1 take the one bound id.
  if (auto r = tx->Exec(ctx, fmt::format(fmt::runtime(kOwnedRows), "inventory"), item_id); !r) {
    return Fail(Wrap(r.error(), fmt::format("clear inventory for demo item {}", item_id)));
  }
  if (auto r = tx->Exec(ctx, fmt::format(fmt::runtime(kOwnedRows), "price_history"), item_id); !r) {
    return Fail(Wrap(r.error(), fmt::format("clear price history for demo item {}", item_id)));
  }
  auto del = tx->Exec(ctx, "DELETE FROM items WHERE id = ? AND is_sample_data = 1", item_id);
  if (!del) return Fail(Wrap(del.error(), fmt::format("remove demo item {}", item_id)));
  if (del->rows_affected == 0) return Fail(ErrDemoItemNotFound);
  return tx->Commit();
}

// A single statement, so no transaction is opened. From then on the removals pass the item over,
// and its sales count as real history, which makes later bulk removals strict. A second call
// returns ErrDemoItemNotFound.
Status DemoSeedRepo::KeepDemoItemAsOwn(const Context& ctx, db::Querier& q, std::string_view item_id) const {
  auto r = q.Exec(ctx, "UPDATE items SET is_sample_data = 0 WHERE id = ? AND is_sample_data = 1", item_id);
  if (!r) return Fail(Wrap(r.error(), fmt::format("keep demo item {} as own", item_id)));
  if (r->rows_affected == 0) return Fail(ErrDemoItemNotFound);
  return Ok();
}

// False covers both an unknown id and an item of the shop's own; only a failed query is an error.
Result<bool> DemoSeedRepo::IsSampleItem(const Context& ctx, db::Querier& q, std::string_view item_id) const {
  auto found = db::rowExists(ctx, q, "SELECT 1 FROM items WHERE id = ? AND is_sample_data = 1", item_id);
  if (!found) return Fail(Wrap(found.error(), fmt::format("check sample item {}", item_id)));
  return *found;
}

Status DemoSeedRepo::RemoveDemoPromo(const Context& ctx, db::Querier& q, std::string_view code) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "begin demo promo removal"));
  // IS NOT NULL yields 0 or 1 and never NULL, so an empty result can only mean that no sample
  // promotion has this code.
  auto targeted = db::QueryOptional<int64_t>(
      ctx, *tx, "SELECT customer_id IS NOT NULL FROM promotions WHERE code = ? AND is_sample_data = 1", code);
  if (!targeted) return Fail(Wrap(targeted.error(), fmt::format("check demo promo {}", code)));
  if (!*targeted) return Fail(ErrDemoPromoNotFound);
  // A customer target is the one obstacle. Edited, inactive or dated promotions are deleted,
  // unlike in the strict bulk removal.
  if (**targeted != 0) return Fail(refusal(ErrDemoPromoTargeted, code));
  auto del = tx->Exec(ctx, "DELETE FROM promotions WHERE code = ? AND is_sample_data = 1", code);
  if (!del) return Fail(Wrap(del.error(), fmt::format("remove demo promo {}", code)));
  if (del->rows_affected == 0) return Fail(ErrDemoPromoNotFound);
  return tx->Commit();
}

// Needs no check for a customer target, because nothing is deleted; the promotion keeps all its
// other values and simply stops counting as sample data.
Status DemoSeedRepo::KeepDemoPromoAsOwn(const Context& ctx, db::Querier& q, std::string_view code) const {
  auto r = q.Exec(ctx, "UPDATE promotions SET is_sample_data = 0 WHERE code = ? AND is_sample_data = 1", code);
  if (!r) return Fail(Wrap(r.error(), fmt::format("keep demo promo {} as own", code)));
  if (r->rows_affected == 0) return Fail(ErrDemoPromoNotFound);
  return Ok();
}

Result<bool> DemoSeedRepo::IsSamplePromo(const Context& ctx, db::Querier& q, std::string_view code) const {
  auto found = db::rowExists(ctx, q, "SELECT 1 FROM promotions WHERE code = ? AND is_sample_data = 1", code);
  if (!found) return Fail(Wrap(found.error(), fmt::format("check sample promo {}", code)));
  return *found;
}

}  // namespace cv::demo
