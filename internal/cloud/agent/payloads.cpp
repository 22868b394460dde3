// Directive payloads: the optional readers every decoder shares, and the
// decoders that turn a payload into the record its method takes. The first
// refusal ends decoding; a refused payload never reaches a method.
#include <charconv>
#include <cmath>
#include <set>

#include "internal/base/text.h"
#include "internal/catalog/category_save.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalog/option_sets.h"
#include "internal/catalog/variant_save.h"
#include "internal/cloud/agent/agent_internal.h"
#include "internal/money/amount_bound.h"

namespace cv::cloudsync {

namespace {

// Turns the JSON payload of a directive into a typed record or a refusal text. The opt readers
// tell three cases apart: an absent key is ok with no value, a good value is ok and set, and a
// value of the wrong kind is not ok. Decoders fill the record field by field and stop at the first
// refusal, so a refused record may be half filled and the refusal must be checked before the value
// is used. Lists mostly arrive as JSON text inside a string, which is parsed a second time here.
constexpr double kTwo53 = 9007199254740992.0;

std::optional<int64_t> parseInt64(std::string_view s) {
  s = TrimSpace(s);
  // from_chars takes no leading plus sign, so one is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: " +12 " gives 12, while "12.0", "12a", an empty text and a
  // number too large for int64 give nothing.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A JSON string that holds a JSON array (not null) of strings, trimmed.
std::optional<std::vector<std::string>> stringList(const json* v, size_t max) {
  if (!v || !v->is_string()) return std::nullopt;
  json list = parseCapped(v->get<std::string>());
  // Text that doesn't parse is not an array either, so it is refused here as well.
  if (!list.is_array() || list.size() > max) return std::nullopt;
  std::vector<std::string> out;
  for (const json& e : list) {
    if (!e.is_string()) return std::nullopt;
    // Blank and repeated entries are kept; a caller that minds them must check for itself.
    out.emplace_back(TrimSpace(e.get<std::string>()));
  }
  return out;
}

// A JSON string that holds a JSON array (not null) of objects.
std::optional<json> objectList(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  json list = parseCapped(v->get<std::string>());
  if (!list.is_array()) return std::nullopt;
  for (const json& e : list) {
    if (!e.is_object()) return std::nullopt;
  }
  return list;
}

// A whole JSON number in [lo, hi].
std::optional<int64_t> wholeIn(const json* v, int64_t lo, int64_t hi) {
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (v->is_number_integer()) {
    // Compared while still unsigned, because 18446744073709551615 read as int64 would turn into -1
    // and could pass the range check. This relies on hi not being negative.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(hi)) return std::nullopt;
    int64_t i = v->get<int64_t>();
    return i >= lo && i <= hi ? std::optional(i) : std::nullopt;
  }
  // 3.0 is taken as 3 and 3.5 is refused. The range is checked before the cast, since converting a
  // double that doesn't fit is undefined.
  if (!std::isfinite(d) || d != std::trunc(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

// Callers write "return refuse(d, text), d": the comma operator stores the refusal first and then
// returns d.
template <class T>
std::string refuse(decoded<T>& d, std::string text) {
  d.refusal = std::move(text);
  return d.refusal;
}

// The directive's own fields a user or role record carries.
template <class T>
void stamp(T& x, const directive& dir) {
  x.DirectiveID = dir.ID;
  x.Type = dir.Type;
  x.CreatedBy = dir.CreatedBy;
}

// The "id" style read: a JSON string trimmed, required.
bool requireID(const json& p, std::string_view key, std::string& into) {
  // An absent key, a value that is not a string and a blank one all leave the id empty, so all
  // three are refused as missing.
  into = strOf(p, key);
  return !into.empty();
}

}  // namespace

// The pointer leads into p and lasts only as long as p does. A key whose value is null still gives
// a pointer, so the opt readers refuse null where they accept an absent key.
const json* memberOf(const json& p, std::string_view key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}

// An empty text is a value that was sent, not an absent one: {"name": " "} gives an empty string
// and {} gives no value.
opt<std::string> optStr(const json& p, std::string_view key) {
  const json* v = memberOf(p, key);
  if (!v) return {};
  if (!v->is_string()) return {std::nullopt, false};
  return {std::string(TrimSpace(v->get<std::string>())), true};
}

// Takes true, or a string that ParseBool can read. A number such as 1 is refused.
opt<bool> optBool(const json& p, std::string_view key) {
  const json* v = memberOf(p, key);
  if (!v) return {};
  if (v->is_boolean()) return {v->get<bool>(), true};
  bool b = false;
  if (v->is_string() && ParseBool(TrimSpace(v->get<std::string>()), b)) return {b, true};
  return {std::nullopt, false};
}

// 12, 12.0 and "12" all give 12, and 12.5 is refused.
opt<int64_t> optInt(const json& p, std::string_view key) {
  const json* v = memberOf(p, key);
  if (!v) return {};
  if (v->is_string()) {
    auto i = parseInt64(v->get<std::string>());
    return {i, i.has_value()};
  }
  // Beyond 2^53 a double can't hold every whole number, so JSON numbers stop there. A larger value
  // can come as a string, which may use the full int64 range.
  auto i = wholeIn(v, -static_cast<int64_t>(kTwo53), static_cast<int64_t>(kTwo53));
  return {i, i.has_value()};
}

// Expects the string "[\"a\",\"b\"]" and refuses a plain JSON array. At most 200 entries are
// taken, and "[]" gives an empty list, which differs from no list.
opt<std::vector<std::string>> optIDs(const json& p, std::string_view key) {
  const json* v = memberOf(p, key);
  if (!v) return {};
  auto list = stringList(v, 200);
  return {list, list.has_value()};
}

// Absent, not a string and blank all read as empty, so this suits fields where the difference
// doesn't matter or where empty is refused.
std::string strOf(const json& p, std::string_view key) {
  const json* v = memberOf(p, key);
  return v && v->is_string() ? std::string(TrimSpace(v->get<std::string>())) : std::string();
}

// Looser than optInt: a fraction is cut off, so 3.9 gives 3 and -3.9 gives -3. A bad value and an
// absent one both give nothing.
std::optional<int64_t> intOf(const json& p, std::string_view key) {
  const json* v = memberOf(p, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return parseInt64(v->get<std::string>());
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
  }
  if (!v->is_number_float()) return std::nullopt;
  double d = std::trunc(v->get<double>());
  // The upper limit is 2^63 and is itself excluded, because INT64_MAX has no exact double and
  // rounds up to it. NaN and infinity are stopped before the cast.
  if (!std::isfinite(d) || d < -9.2233720368547748e18 || d >= 9.2233720368547758e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

namespace {

// An option's change of price from the cloud, read by money's one reader
// within its one bound (either sign: the catalogue's own rule on the sign
// and its lower limit refuse the rest with their own texts).
Result<int64_t> modifierPriceDelta(const json& v) {
  return money::AmountFromJSON("price_delta_minor", v, -money::kMaxAmountMinor);
}

}  // namespace

// A value that is not a string, or is blank, gives an empty list and no error. Null is accepted
// for an option's name and price change, which then read as empty and 0.
Result<std::vector<ModifierGroupOption>> modifierGroupOptions(const json& v) {
  std::string text = v.is_string() ? std::string(TrimSpace(v.get<std::string>())) : "";
  std::vector<ModifierGroupOption> out;
  if (text.empty()) return out;
  json list = parseCapped(text);
  auto bad = [](std::string_view why) { return Fail(Errorf("invalid options: {}", why)); };
  if (!list.is_array()) return bad("not a JSON array");
  for (const json& o : list) {
    if (!o.is_object()) return bad("an option is not an object");
    const json* name = memberOf(o, "name");
    const json* delta = memberOf(o, "price_delta_minor");
    // Types are checked first, because a wrong type would otherwise pass as an empty name or fail
    // with a less exact text.
    if ((name && !name->is_null() && !name->is_string()) || (delta && !delta->is_null() && !delta->is_number_integer())) {
      return bad("an option's name or price_delta_minor has the wrong type");
    }
    int64_t delta_minor = 0;
    if (delta && !delta->is_null()) {
      auto bounded = modifierPriceDelta(*delta);
      if (!bounded) return bad(bounded.error().message());
      delta_minor = *bounded;
    }
    out.push_back({name && name->is_string() ? std::string(TrimSpace(name->get<std::string>())) : "", delta_minor});
  }
  return out;
}

// These macros use the caller's locals p and d and return from the calling decoder on a bad value.
// An absent key leaves the field without a value. The key must be a string literal, as it is
// joined to "bad " at compile time.
#define CV_OPT_STR(field, key)                                   \
  if (auto r = optStr(p, key); !r.ok) return refuse(d, "bad " key), d; \
  else field = r.value;
#define CV_OPT_BOOL(field, key)                                   \
  if (auto r = optBool(p, key); !r.ok) return refuse(d, "bad " key), d; \
  else field = r.value;
#define CV_OPT_IDS(field, key)                                   \
  if (auto r = optIDs(p, key); !r.ok) return refuse(d, "bad " key), d; \
  else field = r.value;

// Only the id is required. Every other field stays unset unless it was sent, so the patch can tell
// "not sent" from "sent empty": {"id":"a","price_minor":"250"} sets the price to 250 and leaves
// the name unset.
decoded<ItemPatch> decodeSaveItem(const json& p) {
  decoded<ItemPatch> d;
  ItemPatch& x = d.value;
  if (!requireID(p, "id", x.ID)) return refuse(d, "missing id"), d;
  // The macro assigns an optional but the record holds a plain bool, so the value goes through
  // this local and absent means false.
  std::optional<bool> create;
  CV_OPT_BOOL(create, "create");
  x.Create = create.value_or(false);
  CV_OPT_STR(x.Name, "name");
  CV_OPT_STR(x.SKU, "sku");
  CV_OPT_STR(x.CategoryID, "category_id");
  CV_OPT_STR(x.Color, "color");
  CV_OPT_STR(x.Icon, "icon");
  if (auto r = optInt(p, "price_minor"); !r.ok) return refuse(d, "bad price_minor"), d;
  else x.PriceMinor = r.value;
  auto type = optStr(p, "item_type");
  // An empty item_type is let through and carried on as an empty text.
  if (!type.ok || (type.value && !type.value->empty() && *type.value != "standard" && *type.value != "gift_voucher")) {
    return refuse(d, "bad item_type"), d;
  }
  x.ItemType = type.value;
  CV_OPT_BOOL(x.Active, "active");
  CV_OPT_BOOL(x.IsWeighed, "is_weighed");
  CV_OPT_BOOL(x.StockUntracked, "stock_untracked");
  CV_OPT_IDS(x.Barcodes, "barcodes");
  CV_OPT_IDS(x.ModifierGroupIDs, "modifier_group_ids");
  CV_OPT_IDS(x.ModifierOptOutIDs, "modifier_opt_out_ids");
  return d;
}

// Accepts one of two forms: "clear" alone, or a value together with a unit.
decoded<ItemPatch> decodeSetNetQuantity(const json& p) {
  decoded<ItemPatch> d;
  ItemPatch& x = d.value;
  if (!requireID(p, "id", x.ID)) return refuse(d, "missing id"), d;
  std::optional<bool> clear;
  CV_OPT_BOOL(clear, "clear");
  auto value = optInt(p, "net_quantity_value");
  if (!value.ok) return refuse(d, "bad net_quantity_value"), d;
  auto unit = optStr(p, "net_quantity_unit");
  if (!unit.ok) return refuse(d, "bad net_quantity_unit"), d;
  if (clear.value_or(false)) {
    // Any value or unit that was sent conflicts with clear, even a blank unit, and the refusal
    // text is the same for both.
    if (value.value || unit.value) return refuse(d, "net_quantity_value and clear cannot both be set"), d;
    x.ClearNetQuantity = true;
    return d;
  }
  if (!value.value) return refuse(d, "missing net_quantity_value"), d;
  if (!unit.value || unit.value->empty()) return refuse(d, "missing net_quantity_unit"), d;
  x.NetQuantityValue = value.value;
  x.NetQuantityUnit = unit.value;
  return d;
}

namespace {
// The ordered ids of a category or item order, with its texts.
std::string orderedIDs(const json& p, std::string_view key, std::string_view noun, std::vector<std::string>& out) {
  const json* v = memberOf(p, key);
  if (!v) return fmt::format("missing {}", key);
  if (!v->is_string()) return fmt::format("bad {}", key);
  json list = parseCapped(v->get<std::string>());
  // The texts "null" and "[]" both count as missing, because an order without ids would order
  // nothing.
  if (list.is_null()) return fmt::format("missing {}", key);
  if (!list.is_array()) return fmt::format("bad {}", key);
  // The types of the whole list are checked before any id is read, so a number at the end is
  // reported ahead of a blank or repeated id at the start.
  for (const json& e : list) {
    if (!e.is_string()) return fmt::format("bad {}", key);
  }
  if (list.empty()) return fmt::format("missing {}", key);
  std::set<std::string, std::less<>> seen;
  for (const json& e : list) {
    std::string id(TrimSpace(e.get<std::string>()));
    if (id.empty()) return fmt::format("blank {} id", noun);
    // Compared after trimming, so "a" and " a " are duplicates. Ids read before a refusal are
    // already in out.
    if (!seen.insert(id).second) return fmt::format("duplicate {} id {}", noun, id);
    out.push_back(std::move(id));
  }
  return "";
}
}  // namespace

decoded<std::vector<std::string>> decodeCategoryOrder(const json& p) {
  decoded<std::vector<std::string>> d;
  // An empty text from orderedIDs means success, which is also what an empty refusal means to the
  // caller.
  d.refusal = orderedIDs(p, "category_ids", "category", d.value);
  return d;
}

decoded<std::pair<std::string, std::vector<std::string>>> decodeCategoryItemOrder(const json& p) {
  decoded<std::pair<std::string, std::vector<std::string>>> d;
  auto cat = optStr(p, "category_id");
  // A wrong type is "bad", while absent or blank is "missing".
  if (!cat.ok) return refuse(d, "bad category_id"), d;
  if (!cat.value || cat.value->empty()) return refuse(d, "missing category_id"), d;
  d.value.first = *cat.value;
  d.refusal = orderedIDs(p, "item_ids", "item", d.value.second);
  return d;
}

decoded<catalog::CategorySave> decodeSaveCategory(const json& p) {
  decoded<catalog::CategorySave> d;
  auto& x = d.value;
  if (!requireID(p, "id", x.ID)) return refuse(d, "missing id"), d;
  std::optional<bool> create;
  CV_OPT_BOOL(create, "create");
  x.Create = create.value_or(false);
  CV_OPT_STR(x.Name, "name");
  CV_OPT_STR(x.ParentID, "parent_id");
  CV_OPT_STR(x.Color, "color");
  CV_OPT_STR(x.Icon, "icon");
  CV_OPT_BOOL(x.ShowOnSaleScreen, "show_on_sale_screen");
  CV_OPT_IDS(x.GroupIDs, "modifier_group_ids");
  CV_OPT_IDS(x.StationIDs, "station_ids");
  return d;
}

decoded<catalog::OptionSetSave> decodeSaveOptionSet(const json& p) {
  decoded<catalog::OptionSetSave> d;
  auto& x = d.value;
  if (!requireID(p, "id", x.ID)) return refuse(d, "missing id"), d;
  std::optional<bool> create;
  CV_OPT_BOOL(create, "create");
  x.Create = create.value_or(false);
  CV_OPT_STR(x.Name, "name");
  CV_OPT_BOOL(x.Active, "active");
  // Without the key the values stay unset; "[]" sets an empty list instead.
  if (const json* v = memberOf(p, "values")) {
    auto list = objectList(v);
    if (!list) return refuse(d, "bad values"), d;
    std::vector<catalog::OptionSetValueInput> values;
    for (const json& o : *list) {
      const json* id = memberOf(o, "id");
      const json* value = memberOf(o, "value");
      // Checked here because strOf below would turn a wrong type into an empty text without a
      // word. An absent id or value does become empty.
      if ((id && !id->is_string()) || (value && !value->is_string())) return refuse(d, "bad values"), d;
      values.push_back({strOf(o, "id"), strOf(o, "value")});
    }
    x.Values = std::move(values);
  }
  return d;
}

decoded<catalog::VariantSave> decodeSaveItemVariant(const json& p) {
  decoded<catalog::VariantSave> d;
  auto& x = d.value;
  if (!requireID(p, "item_id", x.ItemID)) return refuse(d, "missing item_id"), d;
  // A variant needs two ids, its item's and its own, and each has its own refusal text.
  if (!requireID(p, "variant_id", x.ID)) return refuse(d, "missing variant_id"), d;
  std::optional<bool> create;
  CV_OPT_BOOL(create, "create");
  x.Create = create.value_or(false);
  CV_OPT_STR(x.Name, "name");
  CV_OPT_STR(x.SKU, "sku");
  if (auto r = optInt(p, "price_minor"); !r.ok) return refuse(d, "bad price_minor"), d;
  else x.PriceMinor = r.value;
  CV_OPT_BOOL(x.Active, "active");
  CV_OPT_IDS(x.Barcodes, "barcodes");
  return d;
}

decoded<ItemOptionSetsApply> decodeApplyItemOptionSets(const json& p) {
  decoded<ItemOptionSetsApply> d;
  auto& x = d.value;
  if (!requireID(p, "item_id", x.ItemID)) return refuse(d, "missing item_id"), d;
  // Must come before optIDs, which reports an absent key as ok with no value; the dereference
  // below would then read an empty optional.
  if (!memberOf(p, "option_set_ids")) return refuse(d, "missing option_set_ids"), d;
  auto ids = optIDs(p, "option_set_ids");
  if (!ids.ok) return refuse(d, "bad option_set_ids"), d;
  x.OptionSetIDs = *ids.value;
  std::optional<bool> generate;
  CV_OPT_BOOL(generate, "generate");
  x.Generate = generate.value_or(false);
  return d;
}

decoded<catalog::ModifierGroupSave> decodeSaveModifierGroup(const json& p) {
  decoded<catalog::ModifierGroupSave> d;
  auto& x = d.value;
  if (!requireID(p, "id", x.ID)) return refuse(d, "missing id"), d;
  std::optional<bool> create;
  CV_OPT_BOOL(create, "create");
  x.Create = create.value_or(false);
  CV_OPT_STR(x.Name, "name");
  CV_OPT_BOOL(x.Required, "required");
  for (auto [key, into] : {std::pair{"min_select", &x.MinSelect}, {"max_select", &x.MaxSelect}}) {
    auto r = optInt(p, key);
    // The range is checked before the cast, as the record holds an int and a larger number would
    // not fit. An absent limit leaves the field as it was.
    if (!r.ok || (r.value && (*r.value < INT32_MIN || *r.value > INT32_MAX))) {
      return refuse(d, fmt::format("bad {}", key)), d;
    }
    if (r.value) *into = static_cast<int>(*r.value);
  }
  if (const json* v = memberOf(p, "options")) {
    auto list = objectList(v);
    if (!list) return refuse(d, "bad options"), d;
    std::vector<catalog::ModifierOption> options;
    for (const json& o : *list) {
      const json* id = memberOf(o, "id");
      const json* name = memberOf(o, "name");
      const json* delta = memberOf(o, "price_delta_minor");
      const json* active = memberOf(o, "active");
      // Stricter than modifierGroupOptions: null is refused here for each of the four fields,
      // while an absent one is accepted.
      bool ok = (!id || id->is_string()) && (!name || name->is_string()) && (!delta || delta->is_number_integer()) &&
                (!active || active->is_boolean());
      if (!ok) return refuse(d, "bad options"), d;
      catalog::ModifierOption m;
      if (delta) {
        auto bounded = modifierPriceDelta(*delta);
        if (!bounded) return refuse(d, "bad options: " + bounded.error().message()), d;
        m.PriceDeltaMinor = *bounded;
      }
      m.ID = strOf(o, "id");
      m.Name = strOf(o, "name");
      // An option that doesn't say whether it is active counts as active.
      m.IsActive = active ? active->get<bool>() : true;
      options.push_back(std::move(m));
    }
    x.Options = std::move(options);
  }
  for (auto [key, into] : {std::pair{"attach_category_ids", &x.AttachCategoryIDs},
                           {"detach_category_ids", &x.DetachCategoryIDs},
                           {"attach_item_ids", &x.AttachItemIDs},
                           {"detach_item_ids", &x.DetachItemIDs}}) {
    auto r = optIDs(p, key);
    if (!r.ok) return refuse(d, fmt::format("bad {}", key)), d;
    // An absent list leaves the field at its default, so here nothing marks it as not sent.
    if (r.value) *into = std::move(*r.value);
  }
  return d;
}

// What is required depends on the type: set_user_pin needs the sealed PIN, save_user reads the
// full set of fields, and any other type keeps the user id alone.
decoded<UserDirective> decodeUserDirective(const directive& dir) {
  decoded<UserDirective> d;
  const json& p = dir.Payload;
  auto& x = d.value;
  stamp(x, dir);
  auto user = optStr(p, "user_id");
  if (!user.ok || !user.value || user.value->empty()) return refuse(d, "missing user_id"), d;
  x.UserID = *user.value;
  auto pin = optStr(p, "pin_sealed");
  // Runs for every type, so a PIN field that is blank or not a string refuses even a directive
  // that makes no use of it.
  if (!pin.ok || (pin.value && pin.value->empty())) {
    return refuse(d, dir.Type == "set_user_pin" ? "missing pin_sealed" : "bad pin_sealed"), d;
  }
  if (dir.Type == "set_user_pin") {
    if (!pin.value) return refuse(d, "missing pin_sealed"), d;
    x.PINSealed = pin.value;
    return d;
  }
  if (dir.Type != "save_user") return d;
  x.PINSealed = pin.value;
  std::optional<bool> create;
  CV_OPT_BOOL(create, "create");
  x.Create = create.value_or(false);
  CV_OPT_STR(x.Username, "username");
  CV_OPT_STR(x.DisplayName, "display_name");
  CV_OPT_STR(x.Role, "role");
  auto active = optBool(p, "active");
  // Only true is accepted for "active"; false is refused just like a wrong type.
  if (!active.ok || (active.value && !*active.value)) return refuse(d, "bad active"), d;
  x.Active = active.value;
  // {"user_id":"u1"} is refused because nothing would change. With "create" set to true it passes,
  // and the missing name or role is not judged here.
  if (!x.Create && !x.Username && !x.DisplayName && !x.Role && !x.Active && !x.PINSealed) {
    return refuse(d, "nothing to update"), d;
  }
  return d;
}

decoded<RoleDirective> decodeRoleDirective(const directive& dir) {
  decoded<RoleDirective> d;
  const json& p = dir.Payload;
  auto& x = d.value;
  stamp(x, dir);
  auto role = optStr(p, "role");
  if (!role.ok || !role.value || role.value->empty()) return refuse(d, "missing role"), d;
  x.Role = *role.value;
  // Deleting needs the role alone, so a label or grants sent along are not even checked.
  if (dir.Type == "delete_role") return d;
  auto label = optStr(p, "label");
  if (!label.ok) return refuse(d, "bad label"), d;
  // The label must be sent but may be blank.
  if (!label.value) return refuse(d, "missing label"), d;
  x.Label = *label.value;
  const json* grants = memberOf(p, "grants");
  if (!grants) return refuse(d, "missing grants"), d;
  auto list = stringList(grants, 1000);
  if (!list) return refuse(d, "bad grants"), d;
  std::set<std::string, std::less<>> seen;
  for (auto& g : *list) {
    if (g.empty()) return refuse(d, "bad grants"), d;
    // Repeats are dropped and the first order is kept: a, b, a becomes a, b. The set copies the
    // text before it is moved into the record.
    if (seen.insert(g).second) x.Grants.push_back(std::move(g));
  }
  std::optional<bool> create;
  CV_OPT_BOOL(create, "create");
  x.Create = create.value_or(false);
  return d;
}

decoded<cloudsync::PrintReport> decodePrintReport(const directive& dir) {
  decoded<cloudsync::PrintReport> d;
  const json& p = dir.Payload;
  auto& x = d.value;
  // These three fields never refuse the report; an absent or wrongly typed one prints as empty
  // text.
  x.DeviceID = strOf(p, "device_id");
  x.ReportKind = strOf(p, "report_kind");
  x.PeriodLabel = strOf(p, "period_label");
  auto bad = [&](std::string_view what) { return refuse(d, fmt::format("bad print_report payload: {}", what)); };
  auto isText = [](const json& o, const char* k) {
    const json* v = memberOf(o, k);
    return v && v->is_string();
  };
  if (const json* kpis = memberOf(p, "kpis"); kpis && !kpis->is_null()) {
    if (!kpis->is_array()) return bad("kpis"), d;
    for (const json& k : *kpis) {
      // isText must pass before the lookups below, since the [] operator on a const object needs
      // the key to exist.
      if (!k.is_object() || !isText(k, "label") || !isText(k, "value")) return bad("kpis"), d;
      // Figures past the eighth are still checked but then left out, and they are not counted as
      // dropped.
      if (x.KPIs.size() < 8) x.KPIs.push_back({k["label"].get<std::string>(), k["value"].get<std::string>()});
    }
  }
  int64_t dropped = 0;
  if (const json* rows = memberOf(p, "rows"); rows && !rows->is_null()) {
    if (!rows->is_array()) return bad("rows"), d;
    for (const json& r : *rows) {
      if (!r.is_object() || !isText(r, "label")) return bad("rows"), d;
      PrintReportRow row{r["label"].get<std::string>(), {}};
      if (const json* values = memberOf(r, "values"); values && !values->is_null()) {
        if (!values->is_array()) return bad("rows"), d;
        for (const json& v : *values) {
          if (!v.is_string()) return bad("rows"), d;
          row.Values.push_back(v.get<std::string>());
        }
      }
      // Rows past the thirtieth are checked like the others, so one bad row refuses the report
      // even when it would not be printed.
      if (x.Rows.size() < 30) {
        x.Rows.push_back(std::move(row));
      } else {
        ++dropped;
      }
    }
  }
  int64_t truncated = 0;
  if (const json* t = memberOf(p, "truncated_count"); t && !t->is_null()) {
    auto v = wholeIn(t, 0, INT32_MAX);
    if (!v) return bad("truncated_count"), d;
    truncated = *v;
  }
  // Adds the rows left out here to those the cloud had already left out: 35 rows with a
  // truncated_count of 10 give 5 + 10 = 15.
  x.TruncatedCount = truncated + dropped;
  return d;
}

decoded<ImportCustomersDirective> decodeImportCustomers(const directive& dir) {
  decoded<ImportCustomersDirective> d;
  const json& p = dir.Payload;
  auto& x = d.value;
  x.DirectiveID = dir.ID;
  auto job = optStr(p, "job_id");
  if (!job.ok || !job.value || job.value->empty()) return refuse(d, "missing job_id"), d;
  x.JobID = *job.value;
  auto sealed = optStr(p, "sealed");
  // The sealed text is only carried on from here; it is not opened or checked beyond being
  // present.
  if (!sealed.ok || !sealed.value || sealed.value->empty()) return refuse(d, "missing sealed"), d;
  x.Sealed = *sealed.value;
  // Read with wholeIn, so it must be a JSON number from 0 to 100000: the string "3" is refused
  // here, though optInt would take it. An absent key arrives as a null pointer and is refused too.
  auto chunk = wholeIn(memberOf(p, "chunk_index"), 0, 100000);
  if (!chunk) return refuse(d, "invalid chunk_index"), d;
  x.ChunkIndex = *chunk;
  return d;
}

#undef CV_OPT_STR
#undef CV_OPT_BOOL
#undef CV_OPT_IDS

}  // namespace cv::cloudsync
