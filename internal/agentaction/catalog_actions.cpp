// "catalog.item.create.v1" and "catalog.item.update.v1": new items with a
// price and maybe a barcode, and changes of name, price, category or a first
// barcode of existing items, each verified again at confirmation.
#include <set>

#include "internal/agentaction/internal.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/catalog_views.h"
#include "internal/db/db.h"

namespace cv::agentaction {

namespace {

using nlohmann::json;
using catalog::BarcodeInput;
// The most entries one proposal may hold, for both actions; an empty list is refused too.
constexpr size_t kMaxEntries = 50;
// The catalogue stores no price above this, so a proposal of a dearer
// price could never be applied.
constexpr int64_t kMaxPrice = 999'999'999;

// Stands for "there was nothing before", as for a new item's price. It differs from text(""),
// which planUpdate uses for a category that exists but whose name it can't show.
Value none() { return {.Kind = "none"}; }
Value text(std::string t) { return {.Kind = "text", .Text = std::move(t)}; }
Value money(int64_t m) { return {.Kind = "money", .Minor = m}; }

// Carries both errors: callers can match ErrValuesChanged, and the cause stays available for its
// detail.
Error changed(const Error& cause) {
  return Errorw(ErrValuesChanged.message() + ": barcode: " + cause.message(), {ErrValuesChanged, cause});
}

// A free code at confirmation, in its stored form.
cv::Result<BarcodeInput> checkBarcode(const Context& ctx, db::DB& db, const std::string& code, const std::string& item) {
  catalog::BarcodeRepo codes(db);
  auto taken = codes.BarcodeExists(ctx, db, code);
  if (!taken) return Fail(taken.error());
  // planCreate and planUpdate refuse a taken code as invalid, so one taken at this point must have
  // been taken since.
  if (*taken) return Fail(ErrValuesChanged);
  // The stored form is made again instead of being kept from the plan, as the rules for reading
  // codes may have changed in between. That is also why a failure here is reported as changed
  // values.
  auto norm = codes.NormalizeBarcode(ctx, db, BarcodeInput{.Barcode = code, .ItemID = item, .IsPrimary = true});
  if (!norm) return Fail(changed(norm.error()));
  return std::move(*norm);
}

// The code's stored form must exist when the plan is made: a code no
// enabled symbology reads is the plug-in's mistake, not a change of data.
Status planBarcode(const Context& ctx, db::DB& db, const std::string& code, std::string_view where) {
  // Only success or failure counts and the form itself is dropped. "pending" fills the item id
  // because a new item has none yet.
  auto norm = catalog::BarcodeRepo(db).NormalizeBarcode(ctx, db, BarcodeInput{.Barcode = code, .ItemID = "pending",
                                                                               .IsPrimary = true});
  if (!norm) return Fail(invalid(fmt::format("{} matches no enabled barcode type", where)));
  return Ok();
}

// ---- create ----

struct createItem {
  std::string name;
  int64_t price = 0;
  // Empty means the item gets no barcode.
  std::string barcode;
};

cv::Result<std::any> parseCreate(std::string_view bytes) {
  auto v = decodeStrict(bytes, {"items"});
  if (!v) return Fail(v.error());
  auto list = listMember(*v, "items");
  if (!list) return Fail(list.error());
  // Checked before any entry is read, so an oversized list is refused for its size whatever it
  // contains.
  if (list->empty() || list->size() > kMaxEntries) return Fail(invalid(fmt::format("1..{} items", kMaxEntries)));
  std::vector<createItem> out;
  std::set<std::string> codes;
  for (size_t i = 0; i < list->size(); ++i) {
    // A member outside these three is an error: an "sku" is refused and not silently dropped.
    auto e = strictObject((*list)[i], fmt::format("items[{}]", i), {"name", "price_minor", "barcode"});
    if (!e) return Fail(e.error());
    auto name = stringMember(*e, "name");
    auto price = intMember(*e, "price_minor");
    auto code = stringMember(*e, "barcode");
    if (!name) return Fail(name.error());
    if (!price) return Fail(price.error());
    if (!code) return Fail(code.error());
    // A missing name is passed on as an empty one, so cleanName judges both alike. The result is
    // the cleaned form: " Tea " becomes "Tea".
    auto clean = cleanName(name->value_or(""), 120);
    if (!clean) return Fail(Errorw(fmt::format("items[{}].name: {}", i, clean.error()), {clean.error()}));
    // The first test must stay first, as it keeps the others from reading a price that was not
    // given. 0 and 999999999 are both accepted.
    if (!*price || **price < 0 || **price > kMaxPrice) return Fail(invalid(fmt::format("items[{}].price_minor", i)));
    std::string bc = TrimmedCopy(code->value_or(""));
    // A blank code skips both checks, so many items may have none. The insert runs only for a
    // well-formed code and fails on one already in the batch, which the database lookup in
    // planCreate could not notice.
    if (!bc.empty() && (!barcodeShape(bc) || !codes.insert(bc).second)) {
      return Fail(invalid(fmt::format("items[{}].barcode", i)));
    }
    out.push_back({std::move(*clean), **price, std::move(bc)});
  }
  // The later steps cast this value back to exactly std::vector<createItem>; with another type
  // here, std::any_cast would throw.
  return std::any(std::move(out));
}

cv::Result<std::pair<std::vector<Row>, std::any>> planCreate(const Context& ctx, const Env& env, const std::any& a) {
  const auto& items = std::any_cast<const std::vector<createItem>&>(a);
  catalog::BarcodeRepo codes(*env.DB);
  std::vector<Row> rows;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    // Shown for each item, even at a price of 0, so a new item has at least one row.
    rows.push_back({.Item = it.name, .FieldKey = "agent.field.price", .Before = none(), .After = money(it.price)});
    if (it.barcode.empty()) continue;
    auto taken = codes.BarcodeExists(ctx, *env.DB, it.barcode);
    if (!taken) return Fail(taken.error());
    if (*taken) return Fail(invalid(fmt::format("items[{}].barcode already in the catalogue", i)));
    if (auto st = planBarcode(ctx, *env.DB, it.barcode, fmt::format("items[{}].barcode", i)); !st) return Fail(st.error());
    rows.push_back({.Item = it.name, .FieldKey = "agent.field.barcode", .Before = none(), .After = text(it.barcode)});
  }
  // The state is left empty because a new item has no earlier values to compare. Only its barcode
  // can go stale, and checkCreate looks that up afresh.
  return std::pair{std::move(rows), std::any()};
}

// Runs at confirmation ahead of applyCreate and hands it the codes in stored form.
cv::Result<std::any> checkCreate(const Context& ctx, const Env& env, const std::any& a, const std::any&) {
  const auto& items = std::any_cast<const std::vector<createItem>&>(a);
  // As long as items, so that applyCreate can use the same index for both. An entry left with an
  // empty Barcode means the item has none.
  std::vector<BarcodeInput> out(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].barcode.empty()) continue;
    auto in = checkBarcode(ctx, *env.DB, items[i].barcode, "pending");
    if (!in) return Fail(in.error());
    out[i] = std::move(*in);
  }
  return std::any(std::move(out));
}

// Writes through tx only. A failure at the third item returns at once, and the two created before
// it go when the caller rolls the transaction back.
cv::Result<Result> applyCreate(const Context& ctx, const Env&, db::Querier& tx, const std::any& a, const std::any&,
                               const std::any& checked, const std::string&) {
  const auto& items = std::any_cast<const std::vector<createItem>&>(a);
  const auto& codes = std::any_cast<const std::vector<BarcodeInput>&>(checked);
  catalog::CatalogRepo repo;
  Result res;
  for (size_t i = 0; i < items.size(); ++i) {
    catalog::CatalogRepo::ItemInput in;
    in.Name = items[i].name;
    in.BasePrice = items[i].price;
    in.IsActive = true;
    auto id = repo.CreateItem(ctx, tx, in);
    if (!id) return Fail(Wrap(id.error(), "create item"));
    ++res.Changes;
    if (codes[i].Barcode.empty()) continue;
    // Copied because checked is read-only. The item's real id, known only since CreateItem,
    // replaces "pending".
    BarcodeInput bc = codes[i];
    bc.ItemID = *id;
    // The code was free when checkCreate looked, so a failure to add it is reported as changed
    // values.
    if (auto st = repo.AddNormalizedBarcodeTx(ctx, tx, bc); !st) return Fail(changed(st.error()));
    ++res.Changes;
  }
  return res;
}

// ---- update ----

struct updateChange {
  std::string item;
  // An absent value means "leave as it is", which is different from an empty or zero one: a price
  // of 0 is a real change.
  std::optional<std::string> name;
  std::optional<int64_t> price;
  std::optional<std::string> category;
  std::optional<std::string> barcode;
};

// What planUpdate read of one item, kept so that applyUpdate can tell whether it is still the
// same.
struct updateSeen {
  std::string name;
  int64_t price = 0;
  std::string category;
  bool has_barcode = false;
};

cv::Result<std::any> parseUpdate(std::string_view bytes) {
  auto v = decodeStrict(bytes, {"changes"});
  if (!v) return Fail(v.error());
  auto list = listMember(*v, "changes");
  if (!list) return Fail(list.error());
  if (list->empty() || list->size() > kMaxEntries) return Fail(invalid(fmt::format("1..{} changes", kMaxEntries)));
  std::vector<updateChange> out;
  std::set<std::string> ids, codes;
  for (size_t i = 0; i < list->size(); ++i) {
    auto e = strictObject((*list)[i], fmt::format("changes[{}]", i),
                          {"item_id", "name", "price_minor", "category_id", "barcode"});
    if (!e) return Fail(e.error());
    auto id = stringMember(*e, "item_id");
    auto name = stringMember(*e, "name");
    auto price = intMember(*e, "price_minor");
    auto cat = stringMember(*e, "category_id");
    auto code = stringMember(*e, "barcode");
    // The four string members share a type and are checked in one loop; the price has another type
    // and is checked after it.
    for (const auto* r : {&id, &name, &cat, &code}) {
      if (!*r) return Fail(r->error());
    }
    if (!price) return Fail(price.error());
    updateChange c;
    c.item = TrimmedCopy(id->value_or(""));
    // The id is trimmed before the insert, so "item-1" and " item-1 " count as the same item. Two
    // entries for one item would make the second compare with values the first had just changed.
    if (c.item.empty() || c.item.size() > 64 || !ids.insert(c.item).second) {
      return Fail(invalid(fmt::format("changes[{}].item_id", i)));
    }
    // Looks at which members were given, not at their values. Repeating the current name gets past
    // this point and is judged in planUpdate, where the stored item is known.
    if (!*name && !*price && !*cat && !*code) return Fail(invalid(fmt::format("changes[{}] changes nothing", i)));
    if (*name) {
      auto clean = cleanName(**name, 120);
      if (!clean) return Fail(Errorw(fmt::format("changes[{}].name: {}", i, clean.error()), {clean.error()}));
      c.name = std::move(*clean);
    }
    if (*price) {
      if (**price < 0 || **price > kMaxPrice) return Fail(invalid(fmt::format("changes[{}].price_minor", i)));
      c.price = **price;
    }
    if (*cat) {
      c.category = TrimmedCopy(**cat);
      if (c.category->empty() || c.category->size() > 64) return Fail(invalid(fmt::format("changes[{}].category_id", i)));
    }
    if (*code) {
      std::string bc = TrimmedCopy(**code);
      // A blank code is refused here, unlike in parseCreate: giving the member at all asks for a
      // barcode to be added.
      if (!barcodeShape(bc)) return Fail(invalid(fmt::format("changes[{}].barcode", i)));
      if (!codes.insert(bc).second) return Fail(invalid(fmt::format("changes[{}].barcode repeated in the batch", i)));
      c.barcode = std::move(bc);
    }
    out.push_back(std::move(c));
  }
  return std::any(std::move(out));
}

cv::Result<std::pair<std::vector<Row>, std::any>> planUpdate(const Context& ctx, const Env& env, const std::any& a) {
  const auto& changes = std::any_cast<const std::vector<updateChange>&>(a);
  catalog::CatalogRepo repo;
  catalog::BarcodeRepo codes(*env.DB);
  auto cats = repo.ListActiveCategories(ctx, *env.DB);
  if (!cats) return Fail(cats.error());
  std::map<std::string, std::string> names;
  // Holds active categories only, which makes a move into an inactive one fail the lookup further
  // down.
  for (const auto& c : *cats) names[c.ID] = c.Name;
  std::vector<Row> rows;
  std::vector<updateSeen> seen;
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& c = changes[i];
    auto item = repo.GetItem(ctx, *env.DB, c.item);
    if (!item) return Fail(item.error());
    if (!*item || !(*item)->IsActive) return Fail(invalid(fmt::format("changes[{}].item_id not found", i)));
    const auto& it = **item;
    auto bcs = repo.BarcodesForItem(ctx, *env.DB, c.item);
    if (!bcs) return Fail(bcs.error());
    // Recorded for each entry, even one that changes nothing, so that seen and changes keep the
    // same index in applyUpdate.
    seen.push_back({it.Name, it.BasePrice, it.CategoryID.value_or(""), !bcs->empty()});
    // An exact comparison: "ITEM ONE" for "Item one" is a change and gets a row.
    if (c.name && *c.name != it.Name) {
      rows.push_back({.Item = it.Name, .FieldKey = "agent.field.name", .Before = text(it.Name), .After = text(*c.name)});
    }
    if (c.price && *c.price != it.BasePrice) {
      rows.push_back(
          {.Item = it.Name, .FieldKey = "agent.field.price", .Before = money(it.BasePrice), .After = money(*c.price)});
    }
    if (c.barcode) {
      // The action adds a first barcode and never replaces one.
      if (!bcs->empty()) return Fail(invalid(fmt::format("changes[{}].barcode: item already has one", i)));
      auto taken = codes.BarcodeExists(ctx, *env.DB, *c.barcode);
      if (!taken) return Fail(taken.error());
      if (*taken) return Fail(invalid(fmt::format("changes[{}].barcode already in the catalogue", i)));
      if (auto st = planBarcode(ctx, *env.DB, *c.barcode, fmt::format("changes[{}].barcode", i)); !st) {
        return Fail(st.error());
      }
      rows.push_back({.Item = it.Name, .FieldKey = "agent.field.barcode", .Before = none(), .After = text(*c.barcode)});
    }
    // Comparing with the current category first lets an entry repeat the item's inactive category
    // without an error; only a real move needs an active target.
    if (c.category && *c.category != it.CategoryID.value_or("")) {
      auto to = names.find(*c.category);
      if (to == names.end()) return Fail(invalid(fmt::format("changes[{}].category_id not found", i)));
      Value before = none();
      if (it.CategoryID) {
        auto from = names.find(*it.CategoryID);
        // An inactive category has no name in the map, so the row shows an empty text.
        before = text(from == names.end() ? "" : from->second);
      }
      rows.push_back({.Item = it.Name, .FieldKey = "agent.field.category", .Before = before, .After = text(to->second)});
    }
  }
  // Judged over the whole batch: an entry without effect is accepted as long as another one
  // changes something.
  if (rows.empty()) return Fail(invalid("nothing would change"));
  return std::pair{std::move(rows), std::any(std::move(seen))};
}

cv::Result<std::any> checkUpdate(const Context& ctx, const Env& env, const std::any& a, const std::any&) {
  const auto& changes = std::any_cast<const std::vector<updateChange>&>(a);
  std::vector<BarcodeInput> out(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!changes[i].barcode) continue;
    // The item exists already, so its real id is used instead of "pending".
    auto in = checkBarcode(ctx, *env.DB, *changes[i].barcode, changes[i].item);
    if (!in) return Fail(in.error());
    out[i] = std::move(*in);
  }
  return std::any(std::move(out));
}

cv::Result<Result> applyUpdate(const Context& ctx, const Env&, db::Querier& tx, const std::any& a, const std::any& s,
                               const std::any& checked, const std::string&) {
  const auto& changes = std::any_cast<const std::vector<updateChange>&>(a);
  const auto& seen = std::any_cast<const std::vector<updateSeen>&>(s);
  const auto& codes = std::any_cast<const std::vector<BarcodeInput>&>(checked);
  catalog::CatalogRepo repo;
  Result res;
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& c = changes[i];
    // Read through tx, so the comparison and the write belong to the same transaction.
    auto item = repo.GetItemTx(ctx, tx, c.item);
    if (!item) return Fail(item.error());
    if (!*item || !(*item)->IsActive) return Fail(ErrValuesChanged);
    // A copy that is edited below and written back whole, so fields the entry doesn't mention keep
    // their current values.
    auto it = **item;
    auto count = catalog::CatalogViewRepo().ItemBarcodeCountTx(ctx, tx, c.item);
    if (!count) return Fail(count.error());
    // Compares all four remembered facts, even those the entry leaves alone: a barcode added
    // meanwhile stops a mere price change. Only whether there is a barcode counts, not how many.
    if (it.Name != seen[i].name || it.BasePrice != seen[i].price || it.CategoryID.value_or("") != seen[i].category ||
        (*count > 0) != seen[i].has_barcode) {
      return Fail(ErrValuesChanged);
    }
    int set = 0;
    // The comma operator changes the field and counts it in one statement. Since the item equals
    // what the plan saw, the same differences are found as there: a new category and price make
    // set 2.
    if (c.name && *c.name != it.Name) it.Name = *c.name, ++set;
    if (c.price && *c.price != it.BasePrice) it.BasePrice = *c.price, ++set;
    if (c.category && *c.category != it.CategoryID.value_or("")) it.CategoryID = *c.category, ++set;
    // An entry that only adds a barcode, or changes nothing, skips the item update.
    if (set > 0) {
      if (auto st = repo.UpdateItemTx(ctx, tx, it); !st) return Fail(Wrap(st.error(), "update item"));
      res.Changes += set;
    }
    if (c.barcode) {
      BarcodeInput bc = codes[i];
      bc.ItemID = c.item;
      // Fails if the code can't be added after all, for instance because it was taken after
      // checkUpdate looked. The error undoes the earlier entries as well.
      if (auto st = repo.AddNormalizedBarcodeTx(ctx, tx, bc); !st) return Fail(changed(st.error()));
      ++res.Changes;
    }
  }
  return res;
}

}  // namespace

// Ties the four steps together. What parse returns goes to the three others, plan's state goes to
// check and apply, and check's result goes to apply, so the types inside each std::any must match
// along the chain.
Action catalogCreateAction() {
  return {.Name = "catalog.item.create.v1",
          .Area = "catalog",
          .RolePermission = "catalog_management",
          .LabelKey = "agent.action.catalog_item_create",
          .parse = parseCreate,
          .plan = planCreate,
          .check = checkCreate,
          .apply = applyCreate};
}

// Has the same order of steps as the create action, but with updateChange as arguments and
// updateSeen as state. Its functions can't be mixed with those of create.
Action catalogUpdateAction() {
  return {.Name = "catalog.item.update.v1",
          .Area = "catalog",
          .RolePermission = "catalog_management",
          .LabelKey = "agent.action.catalog_item_update",
          .parse = parseUpdate,
          .plan = planUpdate,
          .check = checkUpdate,
          .apply = applyUpdate};
}

}  // namespace cv::agentaction
