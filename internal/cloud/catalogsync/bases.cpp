// Upload bases: per linked item, category and tax code, the uploadable values
// the till and the cloud last agreed on. Local value against base tells a
// till edit waiting for upload from a cloud change.
#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/cloud/catalogsync/catalogpull_internal.h"
#include "internal/iconid/iconid.h"
#include "internal/logging/logger.h"

namespace cv::catalogpull {

namespace {

// Holds a base as a map from field name to raw JSON text, stored in encoded form with the row's
// link, and compares it with what the till's row says now. Till rows are first rendered into the
// same field names and JSON form, so that the comparison works on normalised text per field.
// Pulled rows and barcode writes move the base forward, and a seeding pass builds one for links
// that have none. A base may also carry the helper keys sku_kept and sku_seeded, which steer the
// SKU handling but are not upload fields and so are not compared themselves.
const std::vector<std::string> kItemFields = {"name",           "description",       "sku",
                                              "price_minor",    "category_cloud_id", "tax_code_cloud_id",
                                              "active",         "barcodes",          "is_weighed",
                                              "age_restricted", "net_quantity_value", "net_quantity_unit",
                                              "icon"};
const std::vector<std::string> kCategoryFields = {"name", "parent_cloud_id", "sort_order", "active", "icon"};
const std::vector<std::string> kTaxCodeFields = {"name", "rate_basis_points", "takeaway_rate_basis_points", "active"};
const std::vector<std::string> kNone;

std::string jsonText(std::string_view s) { return json(std::string(s)).dump(); }
std::string boolText(bool b) { return b ? "true" : "false"; }

// A missing sku (null pointer) is not blank: a row that says nothing about the SKU must be told
// apart from one that sends null or "".
bool blankSKU(const json* v) { return v && (v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())); }

// An icon whose format is not valid is rendered as the empty string, so it compares equal to a
// base without an icon and does not show up as an edit.
std::string iconValue(const std::string& icon) {
  return !icon.empty() && !iconid::ValidFormat(icon) ? jsonText("") : jsonText(icon);
}

}  // namespace

bool hasBase(std::string_view kind) { return kind == "item" || kind == "category" || kind == "tax_code"; }

// The order of these lists is the order in which changedFields reports fields. A field added to a
// list must also be filled by readLocal, because a value missing there compares as null and would
// look like an edit against any other base value.
const std::vector<std::string>& uploadFields(std::string_view kind) {
  if (kind == "item") return kItemFields;
  if (kind == "category") return kCategoryFields;
  if (kind == "tax_code") return kTaxCodeFields;
  return kNone;
}

// dump throws on a string that is not valid UTF-8. The empty text returned then counts as null in
// norm and is written as null by encode.
std::string rawJSON(const json& v) {
  try {
    return v.dump();
  } catch (const std::exception&) {
    return "";
  }
}

// No base and an unreadable base give the same answer: blank text, broken JSON and JSON other than
// an object all yield nullopt. An empty object "{}" is a base, though one that has no fields to
// compare.
std::optional<values> parseBase(std::string_view text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  values v;
  for (auto it = j.begin(); it != j.end(); ++it) v[it.key()] = rawJSON(it.value());
  return v;
}

// The values are already JSON text and go in unquoted; only the keys are escaped. An empty value
// would break the object, so it becomes null: name → "Tea" in quotes and icon → empty text give
// {"icon":null,"name":"Tea"}.
std::string encode(const values& v) {
  std::string out = "{";
  for (const auto& [k, raw] : v) {
    if (out.size() > 1) out += ',';
    out += jsonText(k);
    out += ':';
    out += raw.empty() ? "null" : raw;
  }
  return out + "}";
}

// Parsing and dumping again removes differences in spacing and key order, but not in number form:
// 1 and 1.0 stay different. Blank text equals null, while the JSON string "" does not.
std::string norm(std::string_view raw) {
  if (TrimSpace(raw).empty()) return "null";
  json j = json::parse(raw, nullptr, false);
  if (j.is_discarded()) return std::string(raw);
  return rawJSON(j);  // objects keep their keys sorted
}

// One malformed entry empties the whole list instead of being skipped, so a caller gets either the
// complete list or nothing.
std::vector<baseBarcode> barcodesOf(std::string_view raw) {
  json j = json::parse(raw, nullptr, false);
  std::vector<baseBarcode> out;
  if (!j.is_array()) return out;
  for (const json& e : j) {
    if (!e.is_object() || !e.contains("code") || !e.contains("key") || !e["code"].is_string() ||
        !e["key"].is_string()) {
      return {};
    }
    out.push_back({e["code"].get<std::string>(), e["key"].get<std::string>()});
  }
  return out;
}

std::string barcodesJSON(const std::vector<baseBarcode>& list) {
  json a = json::array();
  for (const auto& b : list) a.push_back({{"code", b.code}, {"key", b.key}});
  return a.dump();
}

// Builds one comparable text in which the first key, the primary, keeps its place and the others
// are sorted: B, C, A and B, A, C both become B, A, C. The NUL between keys keeps the list A, B
// apart from the single key AB.
std::string keyList(const std::vector<std::string>& keys) {
  if (keys.empty()) return "[]";
  std::vector<std::string> rest(keys.begin() + 1, keys.end());
  std::sort(rest.begin(), rest.end());
  std::string out = keys.front();
  for (const auto& k : rest) {
    out += '\0';
    out += k;
  }
  return out;
}

std::string baseKeys(std::string_view raw) {
  std::vector<std::string> keys;
  for (const auto& b : barcodesOf(raw)) keys.push_back(b.key);
  return keyList(keys);
}

// Value and unit travel together: if either changed, both are reported when the base holds both,
// and neither when it lacks one. The list is rebuilt from uploadFields so that a field added here
// still lands in the usual order.
std::vector<std::string> coupleNetQuantity(std::string_view kind, std::vector<std::string> changed,
                                           const values& base) {
  if (kind != "item") return changed;
  auto in = [&](std::string_view f) { return std::find(changed.begin(), changed.end(), f) != changed.end(); };
  if (!in("net_quantity_value") && !in("net_quantity_unit")) return changed;
  bool both = base.contains("net_quantity_value") && base.contains("net_quantity_unit");
  std::vector<std::string> out;
  for (const auto& f : uploadFields(kind)) {
    bool nq = f == "net_quantity_value" || f == "net_quantity_unit";
    if (nq ? both : in(f)) out.push_back(f);
  }
  return out;
}

std::vector<std::string> changedFields(std::string_view kind, const values& base, const localValues& local) {
  std::vector<std::string> out;
  for (const auto& f : uploadFields(kind)) {
    auto b = base.find(f);
    // A field the base lacks has no agreed value to compare with, so it is never reported as
    // changed, whatever the till holds.
    if (b == base.end()) continue;
    bool changed = false;
    if (f == "barcodes") {
      // Barcodes compare by key alone, with the primary first. A different spelling of the code or
      // another type is therefore no change, but making another barcode the primary is.
      changed = keyList(local.barcodeKeys) != baseKeys(b->second);
    } else {
      std::string base_value = b->second;
      // When the cloud's SKU is blank but the till kept its own, the base holds "" for sku and the
      // till's value under sku_kept. Comparing with the kept value stops it from looking like an
      // edit: kept X1 against local X1 is unchanged, local X2 is a change.
      if (f == "sku" && base.contains("sku_kept")) base_value = base.at("sku_kept");
      auto l = local.vals.find(f);
      changed = norm(l == local.vals.end() ? "null" : l->second) != norm(base_value);
    }
    if (changed) out.push_back(f);
  }
  return coupleNetQuantity(kind, std::move(out), base);
}

// Starts from the old base and overwrites just the fields the row carries, so a partial row leaves
// the rest as agreed before. Barcodes are not taken from the row here; an item without any gets an
// empty list, which makes later barcode additions visible to changedFields.
values baseFromRow(std::string_view kind, const fields& f, const std::optional<values>& old) {
  values base = old.value_or(values{});
  for (const auto& name : uploadFields(kind)) {
    if (name == "barcodes") continue;
    const json* v = f.get(name);
    if (!v) continue;
    // readLocal renders an empty description or icon as "", never as null. Storing the row's null
    // as it came would make an untouched field look edited.
    if ((name == "description" || name == "icon") && v->is_null()) {
      base[name] = jsonText("");
    } else if (name == "sku" && (v->is_null() || norm(rawJSON(*v)) == "\"\"")) {
      // sku_kept stays in place here, since a blank cloud SKU does not end the till's own one; a
      // real SKU below does.
      base[name] = jsonText("");
    } else if (name == "sku") {
      base[name] = rawJSON(*v);
      base.erase("sku_kept");
    } else {
      base[name] = rawJSON(*v);
    }
  }
  if (kind == "item" && !base.contains("barcodes")) base["barcodes"] = "[]";
  return base;
}

// A seeded base took its SKU from the till, so the first row that carries a sku settles it. With
// seeded X1 and a blank row, sku becomes "" and sku_kept becomes X1; with a real SKU just the
// marker goes. A row without sku leaves the marker for a later one.
void settleSeededSKU(values& base, bool row_had_sku, bool row_sku_blank) {
  if (!base.contains("sku_seeded") || !row_had_sku) return;
  if (row_sku_blank && norm(base.count("sku") ? base["sku"] : "null") != "\"\"") {
    if (!base.contains("sku_kept")) base["sku_kept"] = base.count("sku") ? base["sku"] : jsonText("");
    base["sku"] = jsonText("");
  }
  base.erase("sku_seeded");
}

std::string beforeValue(std::string_view field, const std::string& base_value) {
  if (field != "barcodes") return base_value;
  json a = json::array();
  for (const auto& b : barcodesOf(base_value)) a.push_back({{"code", b.code}, {"type", ""}});
  return a.dump();
}

// Renders the till's row as JSON text per upload field. A row that does not exist, or a kind
// without a base, returns without error but with found false, so callers must check found before
// using the values.
Result<localValues> runner::readLocal(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view id,
                                      const std::optional<values>& base) {
  localValues out;
  // A reference becomes the target's cloud id; a target not yet linked is
  // noted so the push can seal it first.
  auto reference = [&](std::string_view target_kind, const std::string& local) -> Result<std::string> {
    if (local.empty()) return std::string("null");
    auto state = links.StateByLocal(ctx, q, target_kind, local);
    if (!state) return Fail(state.error());
    if (state->found) return jsonText(state->value.Link.CloudID);
    out.unresolved.push_back({std::string(target_kind), local});
    return std::string("null");
  };
  if (kind == "item") {
    auto row = outbox.OutboxItemValues(ctx, q, id);
    if (!row) return Fail(row.error());
    if (!row->found) return out;
    const auto& it = row->value.item;
    auto cat = reference("category", it.CategoryID);
    if (!cat) return Fail(cat.error());
    auto tax = reference("tax_code", it.TaxCodeID);
    if (!tax) return Fail(tax.error());
    std::map<std::string, std::string> codes;
    // The till's rows give the barcode key, and the base remembers the code that belongs to it.
    // With a1 stored for A1, the wire list says a1; a key the base does not know is sent as its
    // own code.
    if (base && base->contains("barcodes")) {
      for (const auto& b : barcodesOf(base->at("barcodes"))) codes[b.key] = b.code;
    }
    json wire = json::array();
    for (const auto& b : row->value.barcodes) {
      auto c = codes.find(b.Key);
      wire.push_back({{"code", c == codes.end() ? b.Key : c->second}, {"type", b.Type}});
      // Keys keep the order in which the outbox returned them, and keyList takes the first as the
      // primary.
      out.barcodeKeys.push_back(b.Key);
    }
    out.vals = {{"name", jsonText(it.Name)},
                {"description", jsonText(it.Description)},
                {"sku", jsonText(it.SKU)},
                {"price_minor", std::to_string(it.PriceMinor)},
                {"category_cloud_id", *cat},
                {"tax_code_cloud_id", *tax},
                {"active", boolText(it.Active)},
                {"barcodes", wire.dump()},
                {"is_weighed", boolText(it.IsWeighed)},
                {"age_restricted", boolText(it.AgeRestricted)},
                {"net_quantity_value", it.NetQuantityValue ? std::to_string(*it.NetQuantityValue) : "null"},
                {"net_quantity_unit", it.NetQuantityUnit ? jsonText(*it.NetQuantityUnit) : "null"},
                {"icon", iconValue(it.Icon)}};
  } else if (kind == "category") {
    auto row = outbox.OutboxCategoryValues(ctx, q, id);
    if (!row) return Fail(row.error());
    if (!row->found) return out;
    auto parent = reference("category", row->value.ParentID);
    if (!parent) return Fail(parent.error());
    out.vals = {{"name", jsonText(row->value.Name)},
                {"parent_cloud_id", *parent},
                {"sort_order", std::to_string(row->value.Sort)},
                {"active", boolText(row->value.Active)},
                {"icon", iconValue(row->value.Icon)}};
  } else if (kind == "tax_code") {
    auto row = outbox.OutboxTaxCodeValues(ctx, q, id);
    if (!row) return Fail(row.error());
    if (!row->found) return out;
    out.vals = {{"name", jsonText(row->value.Name)},
                {"rate_basis_points", std::to_string(row->value.RateBP)},
                {"takeaway_rate_basis_points",
                 row->value.TakeawayBP ? std::to_string(*row->value.TakeawayBP) : std::string("null")},
                {"active", boolText(row->value.Active)}};
  } else {
    return out;
  }
  out.found = true;
  return out;
}

// Names the fields of a row that hold a till edit. Without an outbox mark, a readable base or a
// local row the set is empty, and the mark is checked first so that unmarked rows cost no further
// reads.
Result<std::set<std::string>> runner::pendingFields(const Context& ctx, db::Querier& tx, std::string_view kind,
                                                    std::string_view id, const cloud::CloudLinkState& state) {
  if (!hasBase(kind)) return std::set<std::string>();
  auto marked = outbox.HasMark(ctx, tx, kind, id);
  if (!marked) return Fail(marked.error());
  if (!*marked) return std::set<std::string>();
  auto base = parseBase(state.Base);
  if (!base) return std::set<std::string>();
  auto local = readLocal(ctx, tx, kind, id, base);
  if (!local) return Fail(local.error());
  if (!local->found) return std::set<std::string>();
  auto changed = changedFields(kind, *base, *local);
  return std::set<std::string>(changed.begin(), changed.end());
}

// Remembers the till's current SKU when the pulled row's sku is blank. It reads the item through
// tx, so it records whatever SKU the item has at the moment of the call.
Status runner::keptSKUBase(const Context& ctx, db::Querier& tx, std::string_view id, const fields& f, values& base) {
  if (!blankSKU(f.get("sku"))) return Ok();
  auto row = outbox.OutboxItemValues(ctx, tx, id);
  if (!row) return Fail(row.error());
  if (row->found) base["sku_kept"] = jsonText(row->value.item.SKU);
  return Ok();
}

// Any entry with the same key is removed before the new one goes in, so the key stays unique and
// its code or place can change. A primary goes to the front, where keyList expects it. An item
// without a link has no base to move and is left alone.
Status runner::setBaseBarcode(const Context& ctx, db::Querier& tx, std::string_view item_id, std::string_view code,
                              bool primary, std::string_view key) {
  auto state = links.StateByLocal(ctx, tx, "item", item_id);
  if (!state) return Fail(state.error());
  if (!state->found) return Ok();
  values base = parseBase(state->value.Base).value_or(values{});
  std::vector<baseBarcode> list;
  for (auto& b : barcodesOf(base.count("barcodes") ? base["barcodes"] : "[]")) {
    if (b.key != key) list.push_back(std::move(b));
  }
  baseBarcode entry{std::string(code), std::string(key)};
  if (primary) {
    list.insert(list.begin(), entry);
  } else {
    list.push_back(entry);
  }
  base["barcodes"] = barcodesJSON(list);
  return links.SetBase(ctx, tx, "item", state->value.Link.CloudID, encode(base));
}

Status runner::dropBaseBarcode(const Context& ctx, db::Querier& tx, std::string_view item_id, std::string_view key) {
  auto state = links.StateByLocal(ctx, tx, "item", item_id);
  if (!state) return Fail(state.error());
  if (!state->found) return Ok();
  auto base = parseBase(state->value.Base);
  // Unlike setBaseBarcode, this does not create a base or a barcode list: with nothing to remove,
  // nothing is written.
  if (!base || !base->contains("barcodes")) return Ok();
  auto list = barcodesOf(base->at("barcodes"));
  size_t before = list.size();
  std::erase_if(list, [&](const baseBarcode& b) { return b.key == key; });
  if (list.size() == before) return Ok();
  (*base)["barcodes"] = barcodesJSON(list);
  return links.SetBase(ctx, tx, "item", state->value.Link.CloudID, encode(*base));
}

// Seeds up to 500 links in one transaction and commits them together. The cursor moves to the last
// link of the chunk even if its local row is gone, so such links cannot hold up the loop; an empty
// next tells the caller that the kind is done.
Result<runner::seeded> runner::seedChunk(const Context& ctx, std::string_view kind, std::string_view after) {
  auto tx = db->Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "catalogpull: seed bases: begin"));
  auto chunk = links.LinksWithoutBase(ctx, *tx, kind, after, 500);
  if (!chunk) return Fail(chunk.error());
  seeded out;
  if (chunk->empty()) return out;
  std::string now = FormatRFC3339UTC(clock::Now());
  for (const auto& link : *chunk) {
    auto local = readLocal(ctx, *tx, kind, link.LocalID, std::nullopt);
    if (!local) return Fail(local.error());
    if (!local->found) continue;
    values base;
    for (const auto& f : uploadFields(kind)) {
      if (f == "barcodes") {
        std::vector<baseBarcode> list;
        // The cloud's spelling is not known here, so the key stands in as the code. The key lists
        // of base and till are then equal.
        for (const auto& k : local->barcodeKeys) list.push_back({k, k});
        base[f] = barcodesJSON(list);
      } else {
        base[f] = local->vals[f];
      }
    }
    bool icon_marked = false;
    if (kind != "tax_code") {
      icon_marked = norm(base["icon"]) != "\"\"";
      // The base says "no icon" whatever the till has, so an existing icon differs from it. The
      // open mark is needed too, because pendingFields answers with an empty set for an unmarked
      // row.
      base["icon"] = jsonText("");
      // The cloud never received this icon: it goes up as a change.
      if (icon_marked) {
        if (auto st = outbox.EnsureOpenMark(ctx, *tx, kind, link.LocalID, now); !st) return Fail(st.error());
      }
    }
    if (kind == "item") base["sku_seeded"] = "true";
    // Rows just marked for their icon are left out here; the count is for rows with a mark from
    // elsewhere.
    if (!icon_marked) {
      auto marked = outbox.HasMark(ctx, *tx, kind, link.LocalID);
      if (!marked) return Fail(marked.error());
      if (*marked) ++out.edited;
    }
    if (auto st = links.SetBase(ctx, *tx, kind, link.CloudID, encode(base)); !st) return Fail(st.error());
    ++out.count;
  }
  out.next = chunk->back().CloudID;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "catalogpull: seed bases: commit"));
  return out;
}

// Each chunk commits on its own, so an error leaves the earlier chunks seeded.
Status seedBases(const Context& ctx, db::DB& db) {
  runner r(db);
  int64_t count = 0, edited = 0;
  for (std::string_view kind : {"tax_code", "category", "item"}) {
    for (std::string after;;) {
      auto chunk = r.seedChunk(ctx, kind, after);
      if (!chunk) return Fail(chunk.error());
      count += chunk->count;
      edited += chunk->edited;
      if (chunk->next.empty()) break;
      after = chunk->next;
    }
  }
  if (count > 0) logging::L().Infof("catalogpull: seeded the upload base of {} rows pulled by an older build", count);
  if (edited > 0) {
    logging::L().Warnf("catalogpull: {} rows were edited on this till before their upload base existed; the cloud's "
                       "values replace those edits",
                       edited);
  }
  return Ok();
}

Status seedBasesIfUpgrading(const Context& ctx, db::DB& db) {
  settings::SettingsRepo s(db);
  auto v = s.Get(ctx, db, kApplierVersionKey);
  if (!v) return Fail(Wrap(v.error(), fmt::format("catalogpull: read {}", kApplierVersionKey)));
  std::string text(TrimSpace(v->value_or("")));
  // Matches exactly one character from 1 to 4 after trimming. An absent version, "5" or "10" seeds
  // nothing.
  if (text.size() == 1 && text[0] >= '1' && text[0] <= '4') return seedBases(ctx, db);
  return Ok();
}

}  // namespace cv::catalogpull
