// Directive dispatch: the kind selects a method of the till's services, the
// payload values it needs are read and checked first, and its answer becomes
// the outcome, stored under the directive's id before it is posted so that a
// directive the cloud sends again is answered from the store, never applied
// twice.
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/catalog/category_save.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalog/option_sets.h"
#include "internal/catalog/variant_save.h"
#include "internal/cloud/agent/agent_internal.h"
#include "internal/cloud/change_events.h"
#include "internal/sales/quantities.h"
#include "internal/stock/stock_movements.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"

namespace cv::cloudsync {

namespace {

using Set = std::set<std::string, std::less<>>;

// Built once, on first use. The transparent comparison of Set lets mainTillOnly() look up a
// string_view without making a string. The set may name kinds that rows() has no entry for, such
// as guest_order.
const Set& mainTillOnlySet() {
  static const Set s = {"import_customers", "channel_order", "channel_order_update", "save_item", "save_category",
                        "delete_category", "delete_item", "save_modifier_group", "delete_modifier_group",
                        "save_option_set", "delete_option_set", "save_item_variant", "apply_item_option_sets",
                        "set_category_order", "set_category_item_order", "set_catalog_image", "set_net_quantity",
                        "save_user", "set_user_pin", "deactivate_user", "save_role", "delete_role",
                        "fiscal_tse_ready", "create_stock_location", "rename_stock_location",
                        "set_stock_location_active", "set_register_location", "guest_order"};
  return s;
}

// Once one of these kinds is applied, handleGenericDirective() raises catalogue_changed. Stock,
// location and channel order kinds are in it too. A new kind in rows() that changes the catalogue
// has to be added here as well, or the flag stays down.
const Set& catalogueSet() {
  static const Set s = {"save_item", "save_category", "delete_category", "delete_item", "save_modifier_group",
                        "delete_modifier_group", "set_category_order", "set_category_item_order", "save_option_set",
                        "delete_option_set", "save_item_variant", "apply_item_option_sets", "set_catalog_image",
                        "set_net_quantity", "set_price", "rename_item", "deactivate_item", "create_item",
                        "add_barcode", "update_item_details", "adjust_stock", "upsert_category", "update_category",
                        "upsert_modifier_group", "create_stock_location", "rename_stock_location",
                        "set_stock_location_active", "set_register_location", "channel_order",
                        "channel_order_update"};
  return s;
}

// The three fields of an outcome are the status, the message and the data as JSON text; a refusal
// carries no data.
outcome failed(std::string message) { return {"failed", std::move(message), ""}; }

// Turns a service method's answer into an outcome: an error becomes "failed" with its message, and
// an empty success message becomes "done", so an applied directive answered here always has some
// text.
outcome answered(const Text& r) {
  if (!r) return failed(r.error().message());
  return {"applied", r->empty() ? "done" : *r, ""};
}

std::string notSupported(std::string_view kind) { return fmt::format("{} is not supported on this till", kind); }

// A JSON number, or a decimal number in a JSON string; finite only.
std::optional<double> decimalOf(const json* v) {
  double d = 0;
  if (!v) return std::nullopt;
  if (v->is_number()) {
    d = v->get<double>();
  } else if (v->is_string()) {
    std::string_view s = TrimSpace(v->get_ref<const std::string&>());
    // from_chars does not take a leading plus, so it is cut off first: "+2.5" reads as 2.5.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text has to be used up, so "1.5kg" is refused and not read as 1.5. Spaces around
    // the number were trimmed before.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars also reads words such as "inf" and "nan", which would otherwise pass as quantities.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// One row of the kind table: whether its interface is there (asked before any
// payload read), and the reading and call.
struct Row {
  // apply() calls this before run, so a row's run may use its service pointer without testing it
  // again.
  bool (*has)(const Services&);
  // The querier is null for the kinds named in outsideEffect(), which run without a transaction. A
  // row that dereferences q must therefore not be listed there.
  outcome (*run)(const Context&, db::Querier*, const directive&, const Services&, const ImageFetch&);
};

// Expands to a lambda without captures, which converts to the plain function pointer that Row
// holds.
#define CV_HAS(field) [](const Services& h) { return h.field != nullptr; }
// Supplies the head of a row's lambda, so a row writes only the body and uses the names ctx, q, d,
// h and fetch. Each is marked as possibly unused because most rows need only some of them.
#define CV_RUN                                                                                          \
  []([[maybe_unused]] const Context& ctx, [[maybe_unused]] db::Querier* q, [[maybe_unused]] const directive& d, \
     [[maybe_unused]] const Services& h, [[maybe_unused]] const ImageFetch& fetch) -> outcome

// Runs a decoded record through its method.
template <class T, class F>
outcome decodedCall(const decoded<T>& r, F&& call) {
  // A decoder reports a bad payload through refusal; the service method is then not called at all.
  if (!r.refusal.empty()) return failed(r.refusal);
  return answered(call(r.value));
}

// Handles both modes of the kind. A missing mode, an empty one and "delta" all move stock by
// qty_delta, while "count" hands the directive to applyCountStock(). Every payload check comes
// before the one call to the stock service, so a refused directive has not touched stock.
outcome adjustStock(const Context& ctx, db::Querier* q, const directive& d, const Services& h, const ImageFetch&) {
  const json& p = d.Payload;
  const json* mode = memberOf(p, "mode");
  if (mode) {
    if (!mode->is_string()) return failed("unsupported adjust_stock mode");
    const std::string& m = mode->get_ref<const std::string&>();
    if (m == "count") return applyCountStock(ctx, q, d, h);
    if (!m.empty() && m != "delta") return failed("unsupported adjust_stock mode");
  }
  // Tested here and not in the row's has, so that count mode can give its own message when there
  // is no stock service.
  if (!h.Stock) return failed(notSupported("adjust_stock"));
  std::string item = strOf(p, "item_id");
  if (item.empty()) return failed("missing item_id");
  // The quantity may be a number or a decimal in a string, so 2.5 and "2.5" mean the same.
  // Anything unreadable and a plain zero share one refusal.
  auto qty = decimalOf(memberOf(p, "qty_delta"));
  if (!qty || *qty == 0) return failed("missing or zero qty_delta");
  // Stock moves in thousandths: 0.0005 is no quantity.
  if (!sales::ExactQty(*qty)) return failed("qty_delta has more than 3 decimals");
  // What the stock screen takes at once, so a balance keeps its thousandths.
  if (std::fabs(*qty) > stock::kMaxMovedQty) return failed("qty_delta must be from -1000000 to 1000000");
  // An absent variant or location is allowed and is passed on as an empty string; only a value
  // that optStr() rejects is refused.
  auto variant = optStr(p, "variant_id");
  if (!variant.ok) return failed("invalid variant_id");
  auto location = optStr(p, "location_id");
  if (!location.ok) return failed("invalid location_id");
  // A missing or empty type keeps this default. The type also decides below whether a cost price
  // is allowed and which service method is called.
  std::string type = "adjust";
  if (const json* t = memberOf(p, "type")) {
    if (!t->is_string()) return failed("unsupported adjust_stock type");
    const std::string& v = t->get_ref<const std::string&>();
    if (!v.empty() && v != "adjust" && v != "receive") return failed("unsupported adjust_stock type");
    if (!v.empty()) type = v;
  }
  int64_t cost = 0;
  if (const json* c = memberOf(p, "cost_price")) {
    // is_number() comes first because reading another JSON type as a double would throw. 12.0
    // counts as whole, 12.5 does not, and a number inside a string is refused here although
    // qty_delta accepts one.
    bool whole = c->is_number() && std::isfinite(c->get<double>()) && c->get<double>() == std::trunc(c->get<double>());
    // Only a receipt may carry a cost, from 0 to 999999999. An adjustment that brings one is
    // refused, so the sender learns that the cost would have had no effect.
    if (type != "receive" || !whole || c->get<double>() < 0 || c->get<double>() > 999999999) {
      return failed("invalid cost_price");
    }
    // The value is whole and within the range just checked, so the conversion loses nothing.
    cost = static_cast<int64_t>(c->get<double>());
  }
  std::string reason = strOf(p, "reason");
  if (type == "receive") {
    // Zero was refused above, so a negative quantity is the one case left to catch: -2 is fine as
    // an adjustment but not as a receipt.
    if (*qty < 0) return failed("a stock receipt needs a quantity above zero");
    return answered(h.Stock->ReceiveStock(ctx, *q,
                                   {.ItemID = item,
                                    .VariantID = variant.value.value_or(""),
                                    .LocationID = location.value.value_or(""),
                                    .Quantity = *qty,
                                    .CostPrice = cost,
                                    .Reason = reason}));
  }
  // The sign is kept: -2 takes two away and 2 adds two.
  return answered(h.Stock->AdjustStock(ctx, *q, item, variant.value.value_or(""), location.value.value_or(""), *qty, reason));
}

// Maps each kind to its row. The keys are views of string literals, which live as long as the
// program, and the table is built once on first use. A row reads and checks its payload values,
// then makes its service call with them; a missing or malformed value that it checks returns
// "failed" before that call.
const std::unordered_map<std::string_view, Row>& rows() {
  static const std::unordered_map<std::string_view, Row> table = {
      {"save_item", {CV_HAS(Catalogue), CV_RUN {
         return decodedCall(decodeSaveItem(d.Payload), [&](const ItemPatch& x) { return h.Catalogue->SaveItem(ctx, *q, x); });
       }}},
      {"set_net_quantity", {CV_HAS(Catalogue), CV_RUN {
         return decodedCall(decodeSetNetQuantity(d.Payload), [&](const ItemPatch& x) { return h.Catalogue->SaveItem(ctx, *q, x); });
       }}},
      {"save_category", {CV_HAS(Catalogue), CV_RUN {
         return decodedCall(decodeSaveCategory(d.Payload),
                            [&](const catalog::CategorySave& x) { return h.Catalogue->SaveCategory(ctx, *q, x); });
       }}},
      {"save_option_set", {CV_HAS(Catalogue), CV_RUN {
         return decodedCall(decodeSaveOptionSet(d.Payload),
                            [&](const catalog::OptionSetSave& x) { return h.Catalogue->SaveOptionSet(ctx, *q, x); });
       }}},
      {"save_item_variant", {CV_HAS(Catalogue), CV_RUN {
         return decodedCall(decodeSaveItemVariant(d.Payload),
                            [&](const catalog::VariantSave& x) { return h.Catalogue->SaveItemVariant(ctx, *q, x); });
       }}},
      {"save_modifier_group", {CV_HAS(Catalogue), CV_RUN {
         return decodedCall(decodeSaveModifierGroup(d.Payload),
                            [&](const catalog::ModifierGroupSave& x) { return h.Catalogue->SaveModifierGroup(ctx, *q, x); });
       }}},
      {"apply_item_option_sets", {CV_HAS(Catalogue), CV_RUN {
         return decodedCall(decodeApplyItemOptionSets(d.Payload),
                            [&](const ItemOptionSetsApply& x) { return h.Catalogue->ApplyItemOptionSets(ctx, *q, x); });
       }}},
      {"set_category_order", {CV_HAS(Catalogue), CV_RUN {
         return decodedCall(decodeCategoryOrder(d.Payload),
                            [&](const std::vector<std::string>& x) { return h.Catalogue->SetCategoryOrder(ctx, *q, x); });
       }}},
      {"set_category_item_order", {CV_HAS(Catalogue), CV_RUN {
         return decodedCall(decodeCategoryItemOrder(d.Payload), [&](const auto& x) {
           // The decoded pair is the category followed by the order of its items.
           return h.Catalogue->SetCategoryItemOrder(ctx, *q, x.first, x.second);
         });
       }}},
      {"save_user", {CV_HAS(People), CV_RUN {
         return decodedCall(decodeUserDirective(d), [&](const UserDirective& x) { return h.People->SaveUser(ctx, *q, x); });
       }}},
      {"set_user_pin", {CV_HAS(People), CV_RUN {
         return decodedCall(decodeUserDirective(d), [&](const UserDirective& x) { return h.People->SetUserPIN(ctx, *q, x); });
       }}},
      {"deactivate_user", {CV_HAS(People), CV_RUN {
         return decodedCall(decodeUserDirective(d),
                            [&](const UserDirective& x) { return h.People->DeactivateUser(ctx, *q, x); });
       }}},
      {"save_role", {CV_HAS(People), CV_RUN {
         return decodedCall(decodeRoleDirective(d), [&](const RoleDirective& x) { return h.People->SaveRole(ctx, *q, x); });
       }}},
      {"delete_role", {CV_HAS(People), CV_RUN {
         return decodedCall(decodeRoleDirective(d), [&](const RoleDirective& x) { return h.People->DeleteRole(ctx, *q, x); });
       }}},
      {"print_report", {CV_HAS(Devices), CV_RUN {
         return decodedCall(decodePrintReport(d), [&](const cloudsync::PrintReport& x) { return h.Devices->PrintReport(ctx, x); });
       }}},
      {"channel_order", {CV_HAS(Channels), CV_RUN { return applyChannelOrderDirective(ctx, d, h); }}},
      {"channel_order_update", {CV_HAS(Channels), CV_RUN { return applyChannelOrderDirective(ctx, d, h); }}},
      {"set_catalog_image", {CV_HAS(Catalogue), CV_RUN { return applyCatalogImageDirective(ctx, d, h, fetch); }}},
      {"import_customers", {CV_HAS(People), CV_RUN {
         auto r = decodeImportCustomers(d);
         if (!r.refusal.empty()) return failed(r.refusal);
         auto res = h.People->ImportCustomers(ctx, *q, r.value);
         if (!res) return failed(std::string(TrimSpace(res.error().message())));
         return {"applied", std::string(TrimSpace(res->Message)), res->DataJSON};
       }}},
      {"set_price", {CV_HAS(Catalogue), CV_RUN {
         std::string item = strOf(d.Payload, "item_id");
         if (item.empty()) return failed("missing item_id");
         auto price = intOf(d.Payload, "price_minor");
         if (!price || *price < 0) return failed("missing or invalid price_minor");
         return answered(h.Catalogue->SetPrice(ctx, *q, item, *price));
       }}},
      {"rename_item", {CV_HAS(Catalogue), CV_RUN {
         std::string item = strOf(d.Payload, "item_id"), name = strOf(d.Payload, "name");
         if (item.empty() || name.empty()) return failed("missing item_id or name");
         return answered(h.Catalogue->RenameItem(ctx, *q, item, name));
       }}},
      {"add_barcode", {CV_HAS(Catalogue), CV_RUN {
         std::string item = strOf(d.Payload, "item_id"), code = strOf(d.Payload, "barcode");
         if (item.empty() || code.empty()) return failed("missing item_id or barcode");
         return answered(h.Catalogue->AddBarcode(ctx, *q, item, code));
       }}},
      {"create_item", {CV_HAS(Catalogue), CV_RUN {
         std::string name = strOf(d.Payload, "name");
         if (name.empty()) return failed("missing name");
         auto price = intOf(d.Payload, "price_minor");
         if (!price || *price < 0) return failed("missing or invalid price_minor");
         return answered(h.Catalogue->CreateItem(ctx, *q, name, *price, strOf(d.Payload, "barcode")));
       }}},
      {"deactivate_item", {CV_HAS(Catalogue), CV_RUN {
         std::string item = strOf(d.Payload, "item_id");
         if (item.empty()) return failed("missing item_id");
         return answered(h.Catalogue->DeactivateItem(ctx, *q, item));
       }}},
      {"delete_item", {CV_HAS(Catalogue), CV_RUN {
         std::string id = strOf(d.Payload, "id");
         if (id.empty()) return failed("missing id");
         return answered(h.Catalogue->DeleteItem(ctx, *q, id));
       }}},
      {"update_item_details", {CV_HAS(Catalogue), CV_RUN {
         const json& p = d.Payload;
         std::string item = strOf(p, "item_id");
         if (item.empty()) return failed("missing item_id");
         auto text = [&](const char* k) -> OptText { return memberOf(p, k) ? OptText(strOf(p, k)) : std::nullopt; };
         auto flag = [&](const char* k) { return optBool(p, k).value; };
         return answered(h.Catalogue->UpdateItemDetails(ctx, *q, item, text("sku"), text("description"), text("unit"),
                                             text("color"), flag("is_weighed"), flag("stock_untracked")));
       }}},
      {"upsert_category", {CV_HAS(Catalogue), CV_RUN {
         std::string name = strOf(d.Payload, "name");
         if (name.empty()) return failed("missing name");
         return answered(h.Catalogue->UpsertCategory(ctx, *q, strOf(d.Payload, "id"), name, strOf(d.Payload, "color")));
       }}},
      {"update_category", {CV_HAS(Catalogue), CV_RUN {
         const json& p = d.Payload;
         std::string id = strOf(p, "id");
         if (id.empty()) return failed("missing id");
         auto name = optStr(p, "name");
         if (!name.ok) return failed("bad name");
         auto color = optStr(p, "color");
         if (!color.ok) return failed("bad color");
         auto groups = optIDs(p, "modifier_group_ids");
         if (!groups.ok) return failed("bad modifier_group_ids");
         auto stations = optIDs(p, "station_ids");
         if (!stations.ok) return failed("bad station_ids");
         if (!name.value && !color.value && !groups.value && !stations.value) return failed("nothing to update");
         return answered(h.Catalogue->UpdateCategory(ctx, *q, id, name.value, color.value, groups.value, stations.value));
       }}},
      {"delete_category", {CV_HAS(Catalogue), CV_RUN {
         std::string id = strOf(d.Payload, "id");
         if (id.empty()) return failed("missing id");
         auto target = optStr(d.Payload, "move_items_to");
         if (!target.ok) return failed("bad move_items_to");
         return answered(h.Catalogue->DeleteCategory(ctx, *q, id, target.value.value_or("")));
       }}},
      {"upsert_modifier_group", {CV_HAS(Catalogue), CV_RUN {
         const json& p = d.Payload;
         std::string name = strOf(p, "name");
         if (name.empty()) return failed("missing name");
         const json* req = memberOf(p, "required");
         bool required = req && req->is_boolean() && req->get<bool>();
         auto lo = intOf(p, "min_select"), hi = intOf(p, "max_select");
         if (!lo || !hi) return failed("missing or invalid min_select/max_select");
         auto options = modifierGroupOptions(memberOf(p, "options") ? p["options"] : json());
         if (!options) return failed(options.error().message());
         return answered(h.Catalogue->UpsertModifierGroup(ctx, *q, strOf(p, "item_id"), name, required, *lo, *hi, *options));
       }}},
      {"delete_modifier_group", {CV_HAS(Catalogue), CV_RUN {
         std::string id = strOf(d.Payload, "id");
         if (id.empty()) return failed("missing id");
         return answered(h.Catalogue->DeleteModifierGroup(ctx, *q, id));
       }}},
      {"delete_option_set", {CV_HAS(Catalogue), CV_RUN {
         std::string id = strOf(d.Payload, "id");
         if (id.empty()) return failed("missing id");
         return answered(h.Catalogue->DeleteOptionSet(ctx, *q, id));
       }}},
      {"create_stock_location", {CV_HAS(Stock), CV_RUN {
         std::string name = strOf(d.Payload, "name");
         if (name.empty()) return failed("missing name");
         return answered(h.Stock->CreateStockLocation(ctx, *q, name));
       }}},
      {"rename_stock_location", {CV_HAS(Stock), CV_RUN {
         std::string id = strOf(d.Payload, "location_id"), name = strOf(d.Payload, "name");
         if (id.empty() || name.empty()) return failed("missing location_id or name");
         return answered(h.Stock->RenameStockLocation(ctx, *q, id, name));
       }}},
      {"set_stock_location_active", {CV_HAS(Stock), CV_RUN {
         std::string id = strOf(d.Payload, "location_id");
         if (id.empty()) return failed("missing location_id");
         auto active = optBool(d.Payload, "active");
         if (!active.ok || !active.value) return failed("missing or invalid active");
         return answered(h.Stock->SetStockLocationActive(ctx, *q, id, *active.value));
       }}},
      {"set_register_location", {CV_HAS(Stock), CV_RUN {
         std::string reg = strOf(d.Payload, "register_id");
         if (reg.empty()) return failed("missing register_id");
         auto loc = optStr(d.Payload, "location_id");
         if (!loc.ok) return failed("invalid location_id");
         if (!loc.value) return failed("missing location_id");
         return answered(h.Stock->SetRegisterLocation(ctx, *q, reg, *loc.value));
       }}},
      {"set_quick_button_layout", {CV_HAS(Catalogue), CV_RUN {
         const json* v = memberOf(d.Payload, "barcodes");
         std::vector<std::string> codes;
         if (v && v->is_string()) {
           // The barcodes arrive as a JSON array written inside a JSON string, so the text is
           // parsed a second time. The value "[\"123\", \" 456 \"]" gives the codes 123 and 456.
           json list = parseCapped(v->get<std::string>());
           if (list.is_array()) {
             for (const json& e : list) {
               if (!e.is_string()) {
                 // One entry that is not a string voids the whole list, so a half-read layout is
                 // never saved; the empty list is then refused as missing.
                 codes.clear();
                 break;
               }
               // Blank entries are skipped without voiding the others, but a list of nothing but
               // blanks ends up empty and is refused.
               if (auto c = TrimSpace(e.get_ref<const std::string&>()); !c.empty()) codes.emplace_back(c);
             }
           }
         }
         if (codes.empty()) return failed("missing barcodes");
         return answered(h.Catalogue->SetQuickButtonLayout(ctx, *q, codes));
       }}},
      {"set_setting", {CV_HAS(Settings), CV_RUN {
         std::string key = strOf(d.Payload, "key");
         if (key.empty()) return failed("missing setting key");
         return answered(h.Settings->SetSetting(ctx, *q, key, strOf(d.Payload, "value")));
       }}},
      {"set_till_setting", {CV_HAS(Settings), CV_RUN {
         std::string key = strOf(d.Payload, "key");
         if (key.empty()) return failed("missing setting key");
         OptText expect;
         if (const json* e = memberOf(d.Payload, "expect"); e && !e->is_null()) {
           // An absent or null expect leaves the value unset, which differs from an empty string:
           // the empty string is passed on as an expectation of its own.
           if (!e->is_string()) return failed("expect must be a string");
           expect = e->get<std::string>();
         }
         return answered(h.Settings->SetTillSetting(ctx, *q, key, strOf(d.Payload, "value"), expect));
       }}},
      {"rename_till", {CV_HAS(Settings), CV_RUN {
         std::string name = strOf(d.Payload, "name");
         if (name.empty()) return failed("missing name");
         return answered(h.Settings->RenameTill(ctx, *q, name));
       }}},
      {"kiosk_unlock", {CV_HAS(Devices), CV_RUN { return answered(h.Devices->KioskUnlock(ctx, d.ID, d.CreatedBy)); }}},
      {"install_plugin", {CV_HAS(Plugins), CV_RUN {
         std::string id = strOf(d.Payload, "listing_id");
         if (id.empty()) return failed("missing listing_id");
         return answered(h.Plugins->InstallPlugin(ctx, id));
       }}},
      {"remove_plugin", {CV_HAS(Plugins), CV_RUN {
         std::string id = strOf(d.Payload, "plugin_id");
         if (id.empty()) return failed("missing plugin_id");
         return answered(h.Plugins->RemovePlugin(ctx, id));
       }}},
      {"fiscal_tse_ready", {CV_HAS(Settings), CV_RUN { return answered(h.Settings->FiscalTSEReady(ctx)); }}},
      {"diagnostic_mode_revoke", {CV_HAS(Settings), CV_RUN {
         std::string id = strOf(d.Payload, "session_id");
         if (id.empty()) return failed("missing session_id");
         return answered(h.Settings->DiagnosticModeRevoke(ctx, *q, id));
       }}},
      // The count mode has its own message, so the kind's own test comes in its steps.
      {"adjust_stock", {[](const Services&) { return true; }, adjustStock}},
  };
  return table;
}

#undef CV_HAS
#undef CV_RUN

}  // namespace

// A lookup only: apply() does not consult it, so keeping these kinds to the main till is up to the
// caller.
bool mainTillOnly(std::string_view kind) { return mainTillOnlySet().contains(kind); }
bool catalogueChanging(std::string_view kind) { return catalogueSet().contains(kind); }
// For these kinds handleGenericDirective() raises device_report_due once they are applied. They
// change settings, the button layout or the till's name.
bool deviceReport(std::string_view kind) {
  return kind == "set_till_setting" || kind == "set_setting" || kind == "set_quick_button_layout" ||
         kind == "rename_till";
}
// rename_till is also in deviceReport(), and the other two are also in outsideEffect(); the groups
// overlap and each answers its own question.
bool deviceTargeted(std::string_view kind) {
  return kind == "rename_till" || kind == "print_report" || kind == "kiosk_unlock";
}
// Decides how handleGenericDirective() runs a kind: these get no transaction and a null querier,
// and the result store is probed first. Leaving out a kind that acts outside the database would
// let its effect stand after its transaction was rolled back.
bool outsideEffect(std::string_view kind) {
  return kind == "install_plugin" || kind == "remove_plugin" || kind == "print_report" || kind == "kiosk_unlock" ||
         kind == "set_catalog_image" || kind == "channel_order" || kind == "channel_order_update" ||
         kind == "fiscal_tse_ready";
}

// Sets stock to a counted amount instead of moving it by a difference. The request carries the
// time of the count together with the directive's server time and time of receipt, and
// CountStock() works out the rest.
outcome applyCountStock(const Context& ctx, db::Querier* q, const directive& d, const Services& h) {
  if (!h.Stock) return failed("adjust_stock count mode is not supported on this till");
  const json& p = d.Payload;
  auto item = optStr(p, "item_id");
  // A value of the wrong type, a missing one and an empty one are all answered as missing.
  if (!item.ok || !item.value || item.value->empty()) return failed("missing item_id");
  CountStockRequest r{.ItemID = *item.value, .CloudNow = d.ServerTime, .ReceivedAt = d.ReceivedAt};
  // The three optional texts are read in one loop, each pair holding a key and the request field
  // it fills. An absent key leaves an empty string, and an invalid value is refused with the key's
  // name, for example "invalid location_id".
  for (auto [key, into] : {std::pair{"variant_id", &r.VariantID}, {"location_id", &r.LocationID}, {"reason", &r.Reason}}) {
    auto v = optStr(p, key);
    if (!v.ok) return failed(fmt::format("invalid {}", key));
    *into = v.value.value_or("");
  }
  const json* target = memberOf(p, "target");
  // Zero is a valid count, meaning nothing was left, and 1000000 is still accepted. The number
  // test comes first because reading another JSON type as a double would throw; a number in a
  // string is refused here.
  if (!target || !target->is_number() || !std::isfinite(target->get<double>()) || target->get<double>() < 0 ||
      target->get<double>() > 1000000) {
    return failed("missing or invalid target");
  }
  r.Target = target->get<double>();
  const json* at = memberOf(p, "counted_at");
  // The time must be a string in RFC 3339 form. Anything else gives no value and is refused, so a
  // count is never booked under a guessed time.
  auto counted = at && at->is_string() ? ParseRFC3339(TrimSpace(at->get<std::string>())) : std::nullopt;
  if (!counted) return failed("missing or invalid counted_at");
  r.CountedAt = counted->time;
  auto res = h.Stock->CountStock(ctx, *q, r);
  if (!res) return failed(res.error().message());
  // The method's message goes out as it is; unlike answered(), an empty one is not replaced by
  // "done".
  return {"applied", *res, ""};
}

// Looks up the row, asks whether its service is there, then runs it. It neither stores nor posts
// anything and lets exceptions through; guarded() and handleGenericDirective() take care of those.
outcome apply(const Context& ctx, db::Querier* q, const directive& d, const Services& services,
              const ImageFetch& fetch) {
  const auto& table = rows();
  auto it = table.find(d.Type);
  // The length bounds match the table: the shortest kinds, such as save_item, have 9 characters,
  // and the longest, set_stock_location_active, has 25. A new kind outside that range would be
  // refused as unknown even with a row, unless the bounds are widened too.
  if (it == table.end() || d.Type.size() < 9 || d.Type.size() > 25) return failed("unknown directive type " + d.Type);
  // A missing service is reported before the payload is looked at, so a bad payload for an
  // unsupported kind still reads as not supported.
  if (!it->second.has(services)) return failed(notSupported(d.Type));
  return it->second.run(ctx, q, d, services, fetch);
}

// Posts an outcome that has already been decided and marks it as posted once the cloud has it. It
// serves both the first post and the answer to a directive that came again; posted tells whether
// the stored result had been marked before.
void postStoredDirectiveResult(const Context& ctx, const config::Config& cfg, db::DB& db, std::string_view id,
                               std::string_view kind, std::string_view status, std::string_view message,
                               std::string_view data_json, bool posted) {
  auto st = postResult(ctx, cfg, id, status, message, std::string(data_json));
  if (!st) {
    const StatusError* s = asStatusError(st.error());
    // Code 0 stands for a failure without an HTTP status, such as a lost connection, and is logged
    // below as not delivered.
    int code = s ? s->StatusCode : 0;
    // A 404 means that nobody is waiting for the result any more, so it falls through to the
    // marking as if it had been delivered. Every other failure returns with the result unmarked.
    if (code != 404) {
      // The two warnings differ only in wording: a refusal such as 422 names its status, while
      // 401, 408, 429, 5xx and no answer at all count as not delivered. In both cases the next
      // delivery of the directive posts the stored result again.
      if (code >= 400 && code <= 499 && code != 401 && code != 408 && code != 429) {
        logging::L().Warnf("cloudsync: result for {} refused by the cloud ({}); re-posted on re-delivery: {}", id, code,
                           st.error());
      } else {
        logging::L().Warnf("cloudsync: result for {} not delivered (re-posted when the cloud re-delivers it): {}", id,
                           st.error());
      }
      return;
    }
    logging::L().Infof("cloudsync: result for {}: the cloud no longer holds the directive (404)", id);
  } else if (posted) {
    // The outcome was logged when it was first posted; a cloud that sends it
    // again is answered without another line each time.
    logging::L().Debugf("cloudsync: directive {} ({}) {} again: {}", id, kind, status, message);
  } else {
    logging::L().Infof("cloudsync: directive {} ({}) {}: {}", id, kind, status, message);
  }
  if (posted) return;  // marked before
  // Reached after a delivery or a 404. If the mark cannot be written, the result merely counts as
  // unposted, and the directive itself is not run again.
  if (auto m = cloud::DirectiveResultsRepo(db).MarkPosted(ctx, id); !m) {
    logging::L().Warnf("cloudsync: directive {} result delivered but not marked (it will be re-sent): {}", id,
                       m.error());
  }
}

// Checks a till setting before the handler opens a transaction. An empty optional means go on with
// the run; an outcome means the directive is refused and its method is not called.
std::optional<outcome> preflight(const Context& ctx, const directive& d, const Services& services) {
  if (d.Type != "set_till_setting" || !services.Settings) return std::nullopt;
  const std::string key = strOf(d.Payload, "key");
  if (key.empty()) return std::nullopt;  // the run refuses it
  // The check gets the same key and value that the set_till_setting row will pass to
  // SetTillSetting().
  if (auto st = services.Settings->PrecheckTillSetting(ctx, key, strOf(d.Payload, "value")); !st) {
    return failed(st.error().message());
  }
  return std::nullopt;
}

namespace {
// A method that throws answers like any failure, without its detail.
outcome guarded(const Context& ctx, db::Querier* q, const directive& d, const Services& services,
                const ImageFetch& fetch) {
  // Turning an exception into a "failed" outcome keeps the handler on its usual path, so the
  // transaction is rolled back and the refusal is stored and posted.
  try {
    return apply(ctx, q, d, services, fetch);
  } catch (const std::exception& e) {
    // The exception's text goes to the local log only; the cloud gets the general message below.
    logging::L().Errorf("cloudsync: directive {} ({}) threw: {}", d.ID, d.Type, e.what());
  } catch (...) {
    logging::L().Errorf("cloudsync: directive {} ({}) threw", d.ID, d.Type);
  }
  return failed("internal error on the till");
}
}  // namespace

// Takes one directive from delivery to posted answer. A result already in the store is posted
// again and nothing is run. Otherwise the directive is prechecked, run inside a transaction or,
// for outside effects, without one, and its result is stored before it is posted. Each return that
// leaves a directive pending stores and posts nothing, so a later delivery starts afresh.
void handleGenericDirective(const Context& ctx, const config::Config& cfg, db::DB& db, effectFlags& flags,
                            const directive& d, const Services& services,
                            const std::map<std::string, cloud::DirectiveResult>* known) {
  cloud::DirectiveResultsRepo repo(db);
  // Two layers: the outer Result tells whether the store could be read, the inner optional whether
  // it held a result. It starts as read and empty.
  Result<std::optional<cloud::DirectiveResult>> stored = std::optional<cloud::DirectiveResult>();
  if (known) {
    // When the caller passes known, that map alone is asked. An id missing from it counts as never
    // handled, so the map has to cover every directive passed along with it.
    if (auto it = known->find(d.ID); it != known->end()) stored = std::optional(it->second);
  } else {
    stored = repo.Get(ctx, d.ID);
  }
  // Without knowing whether the directive was handled before, running it could apply it twice, so
  // it is left alone.
  if (!stored) {
    logging::L().Warnf("cloudsync: directive {} ({}) left pending: read stored result: {}", d.ID, d.Type,
                       stored.error());
    return;
  }
  if (*stored) {
    const auto& r = **stored;
    // The stored status, message and data go out unchanged, even if the same directive would end
    // differently today.
    postStoredDirectiveResult(ctx, cfg, db, d.ID, d.Type, r.Status, r.Message, r.Data, r.Posted);
    return;
  }
  // The flags object can serve several directives in a row. Without this reset, an unreachable
  // image in one would make an ordinary failure in the next look temporary.
  flags.image_unreachable = false;
  const std::optional<outcome> refused = preflight(ctx, d, services);
  // Stays empty for a refused directive and for an outside effect; the code below reads that as
  // nothing to commit or roll back.
  std::optional<db::Tx> tx;
  if (refused) {
    // Refused before anything was written: the result is stored below.
  } else if (outsideEffect(d.Type)) {
    // An effect outside the database cannot be rolled back: it runs only once
    // its result is known to be storable.
    if (auto st = repo.Probe(ctx); !st) {
      logging::L().Warnf("cloudsync: directive {} ({}) left pending: its result cannot be stored: {}", d.ID, d.Type,
                         st.error());
      return;
    }
  } else {
    auto t = db.Begin(ctx);
    if (!t) {
      logging::L().Warnf("cloudsync: directive {} ({}) left pending: {}", d.ID, d.Type, t.error());
      return;
    }
    tx.emplace(std::move(*t));
  }
  // A precheck refusal is used as it stands, without calling the method. Otherwise the method
  // writes through the open transaction, or gets a null querier when there is none.
  outcome o = refused ? *refused : guarded(ctx, tx ? &*tx : nullptr, d, services, flags.fetch_image);
  // The image may be reachable later, so this failure is not final. Storing it would answer every
  // later delivery with the same failure.
  if (o.status == "failed" && flags.image_unreachable) {
    logging::L().Warnf("cloudsync: directive {} ({}) left pending: {}", d.ID, d.Type, o.message);
    return;
  }
  // The status "retry" stays on the till: it is logged, but neither stored nor sent to the cloud.
  if (o.status == "retry") {
    logging::L().Warnf("cloudsync: directive {} ({}) left pending, will retry: {}", d.ID, d.Type, o.message);
    return;
  }
  bool applied = o.status == "applied";
  if (tx && applied) {
    // The effect and its result commit together, or neither does.
    Status st = repo.Save(ctx, *tx, d.ID, d.Type, o.status, o.message, o.data_json);
    // The commit is tried only if the save worked, and st keeps whichever step failed first. On a
    // failure the function returns before any flag is raised or anything is posted.
    if (st) st = tx->Commit();
    if (!st) {
      logging::L().Errorf("cloudsync: directive {} ({}) not applied, its result could not be stored (left for "
                          "re-delivery): {}",
                          d.ID, d.Type, st.error());
      return;
    }
  } else {
    // A refusal changes nothing: what a failed method wrote goes.
    if (tx) tx->Rollback().Ignore("a rollback that fails leaves its connection marked broken, so it is not used again");
    // This branch also takes an outside effect that was applied, since it has no transaction to
    // share. A save that fails is logged, and the result is still posted below.
    if (auto st = repo.Save(ctx, db, d.ID, d.Type, o.status, o.message, o.data_json); !st) {
      logging::L().Errorf("cloudsync: directive {} ({}) result not stored (a re-delivery would re-apply it): {}", d.ID,
                          d.Type, st.error());
    }
  }
  // Reached only on the run that applied the directive. One answered from the store returned
  // earlier, so a repeated delivery does not raise the flags again.
  if (applied) {
    if (catalogueChanging(d.Type)) flags.catalogue_changed = true;
    if (deviceReport(d.Type)) flags.device_report_due = true;
  }
  // By now the result has been stored, or the failure to store it logged. If the post fails, the
  // next delivery finds the stored result and posts that.
  postStoredDirectiveResult(ctx, cfg, db, d.ID, d.Type, o.status, o.message, o.data_json);
}

// Runs an import through the generic handler, with known passed along unchanged so that a chunk
// already handled is found there.
void handleImportCustomers(const Context& ctx, const config::Config& cfg, db::DB& db, const directive& d,
                           const Services& services, const std::map<std::string, cloud::DirectiveResult>* known) {
  // Stored like every directive, with its data: a chunk delivered again is
  // answered as before and never imported twice.
  effectFlags flags;
  // The flags are dropped on return. Nothing is lost, as import_customers is in neither
  // catalogueSet() nor deviceReport().
  handleGenericDirective(ctx, cfg, db, flags, d, services, known);
}

}  // namespace cv::cloudsync
