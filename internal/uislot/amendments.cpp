// Layout entries of plug-ins: their configuration read and held to what each
// slot's renderer can show, and the clashes between two plug-ins that both
// restructure one destination.

#include "internal/uislot/amendments.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/uislot/destinations.h"

namespace cv::uislot {
namespace {

using json = nlohmann::ordered_json;

// What one slot accepts: entry finds a core destination by key, is_protected marks those a plug-in
// may change only in part, and the flags say whether the slot supports hide, icon and group. Order
// and label_key have no flag, as every slot takes them.
struct SlotRules {
  std::string_view name;
  std::optional<Entry> (*entry)(std::string_view);
  bool (*is_protected)(std::string_view);
  bool hide, icon, group;
};

// An empty name means the menu slot; an unknown one gives null. The table is static, so the
// returned pointer stays valid.
const SlotRules* slotRules(std::string_view name) {
  static const std::array<SlotRules, 4> kSlots = {{
      {"menu", &CoreMenuEntry, &IsProtectedMenuKey, true, true, true},
      {"items", &CoreItemsEntry, &IsProtectedItemsKey, false, false, false},
      {"rail", &CoreRailEntry, &IsProtectedRailKey, false, false, false},
      {"settings", &CoreSettingsEntry, &IsProtectedSettingsKey, false, false, true},
  }};
  if (name.empty()) name = "menu";
  for (const auto& s : kSlots) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// A value as it stood in the file: text quoted, numbers and flags as written.
std::string sourceForm(const json& v) { return v.is_string() ? Quote(v.get<std::string>()) : v.dump(); }
// Unlike sourceForm, leaves text unquoted: the string menu prints as menu, while the number 5
// prints as 5 in both.
std::string plainForm(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The type test must come first, because get_ref throws on a value that is not a string. Text made
// up only of spaces counts as blank.
bool nonBlankText(const json& v) { return v.is_string() && !TrimUnicodeSpace(v.get_ref<const std::string&>()).empty(); }

// A whole number in the 32-bit range; a fraction's magnitude is bounded by the
// largest positive order, as a reader that keeps every number as a double does.
std::optional<int> order(const json& v) {
  // In this library is_number_integer is also true for unsigned values, hence the second test.
  // Without it 18446744073709551615 would be read as -1 and pass the range check.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return static_cast<int>(n);
  }
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
    return static_cast<int>(n);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 3.0 and 1e3 pass as 3 and 1000, 3.5 does not. The finiteness and range tests come before the
    // cast, which is undefined for a double that does not fit an int.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > INT32_MAX) return std::nullopt;
    return static_cast<int>(d);
  }
  return std::nullopt;
}

// Reads the fields first, then checks them from general to specific: a core key, what the slot
// supports, a sensible combination, and last the protected destinations. The first failure is
// returned. PluginID stays empty here and is filled in by the caller.
Result<Amendment> parseOne(const json& obj, const SlotRules& slot) {
  Amendment a;
  bool hasKey = false;
  for (const auto& [name, v] : obj.items()) {
    if (name == "key") {
      if (!nonBlankText(v)) return Fail(Error("field key must be a non-empty string"));
      a.Key = v.get<std::string>();
      hasKey = true;
    } else if (name == "hide") {
      if (!v.is_boolean()) return Fail(Error("field hide must be true or false"));
      a.Hide = v.get<bool>();
    } else if (name == "order") {
      auto o = order(v);
      if (!o) return Fail(Error("field order must be an integer"));
      a.Order = *o;
    } else if (name == "label_key" || name == "group" || name == "icon") {
      if (!nonBlankText(v)) return Fail(Errorf("field {} must be a non-empty string", name));
      std::string& field = name == "label_key" ? a.LabelKey : name == "group" ? a.Group : a.Icon;
      field = v.get<std::string>();
    } else {
      return Fail(Errorf("unknown field {} (allowed: key, hide, order, label_key, group, icon)", Quote(name)));
    }
  }
  if (!hasKey) return Fail(Error("missing required field key"));
  std::string key = Quote(a.Key);
  if (!slot.entry(a.Key)) return Fail(Errorf("key {} is not a core {}-slot destination", key, slot.name));
  // Attached as detail to the error, so a caller can get at the key, slot and field without taking
  // the message apart.
  auto unsupported = [&](std::string_view what) {
    return UnsupportedAmendment{a.Key, std::string(slot.name), std::string(what)};
  };
  if (a.Hide && !slot.hide) {
    return Fail(
        Errorf("key {}: the {} slot has no restore surface for a hidden destination yet — hide is refused here "
               "until one exists",
               key, slot.name)
            .WithDetail(unsupported("hide")));
  }
  if (!a.Icon.empty() && !slot.icon) {
    return Fail(
        Errorf("key {}: the {} slot's renderer does not draw an icon — icon is refused here rather than "
               "silently ignored",
               key, slot.name)
            .WithDetail(unsupported("icon")));
  }
  if (!a.Group.empty() && !slot.group) {
    return Fail(
        Errorf("key {}: the {} slot's renderer draws no group heading, but group would still silently reorder "
               "rows — refused here rather than accepted and ignored",
               key, slot.name)
            .WithDetail(unsupported("group")));
  }
  if (a.Hide && Restructures(a))
    return Fail(Errorf("key {}: hide cannot be combined with order/label_key/group/icon", key));
  // An explicit hide of false with nothing else ends up here too, while an order of 0 counts as a
  // change.
  if (!a.Hide && !Restructures(a)) {
    return Fail(Errorf("key {}: amendment does nothing (set hide, order, label_key, group or icon)", key));
  }
  // A protected destination can still be moved by order, and by group where the slot supports it;
  // hiding, a new label and a new icon are refused.
  if (slot.is_protected(a.Key)) {
    const ProtectedDestination what{a.Key};
    if (a.Hide) {
      return Fail(Errorf("key {} is a protected destination and cannot be hidden by a plugin", key).WithDetail(what));
    }
    if (!a.LabelKey.empty()) {
      return Fail(
          Errorf("key {} is a protected destination and cannot be re-labelled by a plugin", key).WithDetail(what));
    }
    if (!a.Icon.empty()) {
      return Fail(Errorf("key {} is a protected destination and cannot be re-iconed by a plugin", key).WithDetail(what));
    }
  }
  a.Slot = std::string(slot.name);
  return a;
}

}  // namespace

// Tests whether an order is present, not its value, so 0 counts. Hide is left out on purpose:
// parsing refuses the two together, and hiding alone is no clash.
bool Restructures(const Amendment& a) {
  return a.Order.has_value() || !a.LabelKey.empty() || !a.Group.empty() || !a.Icon.empty();
}

// All or nothing: one bad amendment fails the whole entry. Blank text and a JSON null are valid
// and give an empty list.
Result<std::vector<Amendment>> ParseAmendmentsJSON(std::string_view plugin_id, std::string_view config) {
  std::vector<Amendment> out;
  if (TrimUnicodeSpace(config).empty()) return out;
  // With exceptions turned off, invalid JSON comes back as a discarded value, which has to be
  // tested before any other use.
  json cfg = json::parse(config, nullptr, false);
  if (cfg.is_discarded()) return Fail(Error("layout entry config is not a JSON object: invalid JSON"));
  if (cfg.is_null()) return out;
  if (!cfg.is_object()) {
    return Fail(Errorf("layout entry config is not a JSON object: cannot read {} into an object", cfg.type_name()));
  }
  // A slot that is not a string leaves the name empty and so picks the menu rules for now; the
  // later check of the slot field refuses it, as it does an empty string. Only a config without
  // the field really defaults to menu.
  std::string name;
  if (auto it = cfg.find("slot"); it != cfg.end() && it->is_string()) name = it->get<std::string>();
  const SlotRules* slot = slotRules(name);
  if (!slot) {
    return Fail(Errorf("layout entry names unsupported slot {} (supported: {}, {}, {}, {})", Quote(name), "menu",
                       "items", "rail", "settings"));
  }
  // An empty object is accepted as no amendments, but one with just a slot goes on and fails for
  // lack of the list.
  if (cfg.empty()) return out;
  for (const auto& [key, v] : cfg.items()) {
    if (key != "slot" && key != "amendments" && key != "role") {
      return Fail(
          Errorf("layout entry config has unknown field {} (allowed: slot, amendments, {})", Quote(key), "role"));
    }
  }
  if (auto it = cfg.find("role"); it != cfg.end() && !(it->is_string() && *it == "preset")) {
    return Fail(
        Errorf("layout entry field {} has unsupported value {} (supported: {}; omit {} for an ordinary shared "
               "amendment)",
               "role", sourceForm(*it), Quote("preset"), "role"));
  }
  if (auto it = cfg.find("slot"); it != cfg.end() && !(it->is_string() && *it == slot->name)) {
    return Fail(Errorf("layout entry names unsupported slot {} (supported: {})", plainForm(*it), slot->name));
  }
  auto list = cfg.find("amendments");
  if (list == cfg.end()) return Fail(Error("layout entry config has no amendments list"));
  if (!list->is_array()) return Fail(Error("layout entry config field amendments must be a list"));
  for (size_t i = 0; i < list->size(); ++i) {
    const json& item = (*list)[i];
    size_t n = i + 1;
    if (!item.is_object()) return Fail(Errorf("layout amendment #{} must be an object", n));
    auto a = parseOne(item, *slot);
    // The inner error is wrapped along with the numbered message, so its detail is not lost.
    if (!a) return Fail(Errorw(fmt::format("layout amendment #{}: {}", n, a.error().message()), {a.error()}));
    // Comparing keys is enough, since all amendments of an entry share one slot.
    for (const auto& earlier : out) {
      if (earlier.Key == a->Key) {
        return Fail(Errorf("layout amendment #{}: key {} is amended more than once in this entry", n, Quote(a->Key)));
      }
    }
    a->PluginID = std::string(plugin_id);
    out.push_back(std::move(*a));
  }
  return out;
}

// Returns the first clash in the order of the fresh amendments. Rows of the same plug-in are
// passed over, so installing it again does not clash with itself. If one plug-in reorders a key
// and another only hides it, there is no conflict; if the other relabels it, there is.
std::optional<Conflict> FindConflict(std::span<const Amendment> fresh, std::span<const Amendment> installed) {
  for (const auto& a : fresh) {
    if (!Restructures(a)) continue;
    for (const auto& b : installed) {
      if (b.Slot == a.Slot && b.Key == a.Key && b.PluginID != a.PluginID && Restructures(b)) {
        return Conflict{.Key = a.Key, .OtherPlugin = b.PluginID};
      }
    }
  }
  return std::nullopt;
}

}  // namespace cv::uislot
