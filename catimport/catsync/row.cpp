/*
 * Turns one raw JSON catalogue row into a checked row struct or into a coded issue. parseRow
 * drives it in a fixed order: find where the first JSON value ends, parse that slice, decode its
 * keys into typed optionals, refuse trailing text, then check the fields; the first failure
 * decides the issue. normalizeBarcodes is a separate, later step, because it needs a database
 * querier and works on the barcodes parseRow left. An issue carries only a code and arguments; its
 * English text is looked up in one table on request.
 */
#include "catimport/catsync/row.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "catimport/barcode/barcode.h"
#include "catimport/catalogrules/catalogrules.h"
#include "catimport/catsync/catsync.h"
#include "internal/base/text.h"
#include "internal/catalog/barcodes.h"
#include "internal/money/amount_bound.h"

namespace cv::catsync {

namespace {

using Json = nlohmann::json;

struct issueDef {
  std::string_view code, text;
};

// The issue table: every code a row can end with and the English text the
// samples carry. The screens translate the code, never this text.
constexpr issueDef kIssues[] = {
    {"row_not_object", "row is not a valid item object"},
    {"row_not_single_object", "row is not a single JSON object"},
    {"external_id_invalid", "external_id is missing or invalid"},
    {"name_invalid", "name is missing or invalid"},
    {"price_invalid", "price_minor is missing or out of range"},
    {"sku_invalid", "sku is invalid"},
    {"category_too_deep", "category_path is deeper than %s levels"},
    {"category_level_invalid", "category_path has an empty or invalid level"},
    {"vat_out_of_range", "vat_rate_bp is out of range (0-10000)"},
    {"stock_out_of_range", "stock_qty is out of range"},
    {"too_many_barcodes", "more than %s barcodes"},
    {"barcode_invalid", "a barcode is invalid"},
    {"barcode_not_accepted", "barcode %s is not accepted by this till's barcode settings"},
    {"description_invalid", "description is too long or invalid"},
    {"net_quantity_invalid", "net_quantity_value and net_quantity_unit are invalid"},
    {"external_id_duplicate", "external_id appears on more than one row"},
    {"barcode_duplicate", "barcode %s appears on more than one row"},
    {"sku_duplicate", "sku appears on more than one row"},
    {"item_linked_elsewhere", "the matching item is already linked to source record %s"},
    {"item_already_matched", "another row in this run already matched the same item"},
    {"barcode_taken", "barcode %s belongs to another item"},
    {"sku_taken", "sku belongs to another item"},
    {"apply_failed", "could not apply this row"},
    // The till's own limits: a row's raw text, and the run's stock location.
    {"row_invalid", "row is too large, too deeply nested or not valid text"},
    {"stock_location_unavailable", "the stock location is retired or unknown"},
};

constexpr int64_t kMaxPrice = money::kMaxAmountMinor;
constexpr int64_t kMaxVAT = 10000;
// Compared with the absolute value, so negative stock down to -1000000000 passes too.
constexpr double kMaxStock = 1000000000;
// checkRow repeats this number as the text argument "4", so the two must change together.
constexpr size_t kMaxCategoryLevels = 4;
// checkRow repeats this number as the text argument "10", so the two must change together.
constexpr size_t kMaxBarcodes = 10;

// The four blanks JSON allows between tokens; a no-break space, for one, counts as content here.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && space(s[i])) ++i;
  return i;
}

// Where the first JSON value of s ends, judged by its brackets and strings
// alone (the parser judges the rest); nothing when the raw text breaks the
// row's limits.
std::optional<size_t> firstValueEnd(std::string_view s) {
  // Size goes first, so an oversized text is not scanned at all. NUL needs its own test because it
  // is valid UTF-8.
  if (s.size() > kMaxRowBytes || s.find('\0') != std::string_view::npos || !ValidUTF8(s)) return std::nullopt;
  size_t i = skipSpace(s, 0);
  // A blank text is no limit broken: the parser gets an empty value, fails, and the row ends as
  // "row_not_object".
  if (i == s.size()) return i;
  const char first = s[i];
  // A bare word or number ends at a blank or at JSON punctuation: "null and more" ends at 4, so
  // the parser sees only "null".
  if (first != '{' && first != '[' && first != '"') {
    while (i < s.size() && !space(s[i]) && std::string_view("{}[],:\"").find(s[i]) == std::string_view::npos) ++i;
    return i;
  }
  // Braces and brackets share one counter. A mismatched pair such as "{]" still ends the value
  // here, and the parser then refuses it.
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that the quote in \" does not close the string and
        // brackets after it stay text.
        ++i;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string was itself the whole value; deeper, it is only a key or an
        // element.
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // With a limit of 16, the 17th bracket open at once stops the scan, before the parser ever
      // sees the text.
      if (++depth > kMaxRowDepth) return std::nullopt;
    } else if ((c == '}' || c == ']') && --depth <= 0) {
      return i + 1;
    }
  }
  // The value never closed. The whole text goes to the parser, which refuses it, so a cut-off row
  // is "row_not_object" and not "row_invalid".
  return s.size();
}

// A key of the row: the exact name, else the first (in key order) that
// equals it without regard to ASCII case. Null counts as left out.
const Json* member(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  // An exact key wins even when it holds null: {"name":null,"NAME":"Cola"} counts as having no
  // name, since the search without case is then skipped.
  if (auto it = obj.find(std::string(key)); it != obj.end()) {
    found = &*it;
  } else {
    for (const auto& [k, v] : obj.items()) {
      if (EqualFoldASCII(k, key)) {
        found = &v;
        break;
      }
    }
  }
  return found && !found->is_null() ? found : nullptr;
}

// The row as decoded: each key absent, or of its JSON type.
struct Row {
  std::optional<std::string> external_id, name, sku, barcode, barcode_type, description, net_quantity_unit;
  std::optional<std::vector<std::string>> barcodes, category_path;
  std::optional<int64_t> price_minor, vat_rate_bp, net_quantity_value;
  std::optional<double> stock_qty;
  std::optional<bool> active, sold_by_weight, age_restricted;
};

// Each decode answers false for a value of the wrong JSON type.
bool decode(const Json* v, std::optional<std::string>& out) {
  // A key left out is a success that leaves out unset; whether the field is required is for
  // checkRow to say.
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool decode(const Json* v, std::optional<int64_t>& out) {
  if (!v) return true;
  // A fraction ("1.0" included) or a whole number past 64 bits is no integer.
  if (!v->is_number_integer()) return false;
  // The parser keeps non-negative whole numbers as unsigned, so 9223372036854775808 gets this far;
  // converted without this test it would turn negative.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return false;
  }
  out = v->get<int64_t>();
  return true;
}
bool decode(const Json* v, std::optional<double>& out) {
  if (!v) return true;
  // Whole numbers are welcome here too: 5 becomes 5.0.
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}
bool decode(const Json* v, std::optional<bool>& out) {
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}
bool decode(const Json* v, std::optional<std::vector<std::string>>& out) {
  if (!v) return true;
  if (!v->is_array()) return false;
  // Filled on the side, so a wrong element halfway leaves out unset.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_null()) {
      // A null element keeps its place as an empty string, which checkRow later refuses as an
      // invalid level or barcode.
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  out = std::move(list);
  return true;
}

// Stops at the first key of the wrong type, which may leave r half filled, so r must not be used
// after false. Keys not listed here are ignored. A null row passes as one with no keys and then
// fails on its missing external_id.
bool decodeRow(const Json& j, Row& r) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  return decode(member(j, "external_id"), r.external_id) && decode(member(j, "name"), r.name) &&
         decode(member(j, "sku"), r.sku) && decode(member(j, "barcode"), r.barcode) &&
         decode(member(j, "barcode_type"), r.barcode_type) && decode(member(j, "barcodes"), r.barcodes) &&
         decode(member(j, "price_minor"), r.price_minor) && decode(member(j, "category_path"), r.category_path) &&
         decode(member(j, "vat_rate_bp"), r.vat_rate_bp) && decode(member(j, "stock_qty"), r.stock_qty) &&
         decode(member(j, "active"), r.active) && decode(member(j, "sold_by_weight"), r.sold_by_weight) &&
         decode(member(j, "description"), r.description) && decode(member(j, "age_restricted"), r.age_restricted) &&
         decode(member(j, "net_quantity_value"), r.net_quantity_value) &&
         decode(member(j, "net_quantity_unit"), r.net_quantity_unit);
}

// Control characters, C0 and C1, DEL included.
bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// Unicode category Cf: invisible characters such as the zero width space U+200B.
bool format(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR; }

// Trimmed, valid UTF-8 of at most limit code points, each passing keep.
template <class Keep>
std::pair<std::string, bool> cleaned(std::string_view s, size_t limit, Keep keep) {
  // Trimmed before counting, so outer blanks do not use up the limit. An empty result passes here;
  // callers that need text must refuse it themselves.
  std::string_view t = TrimUnicodeSpace(s);
  if (!ValidUTF8(t)) return {std::string(), false};
  size_t count = 0;
  for (size_t i = 0; i < t.size(); ++count) {
    // DecodeRune moves i past the code point it reads, so count grows by code points and not
    // bytes: "é" takes two bytes and counts once.
    if (!keep(DecodeRune(t, i))) return {std::string(), false};
  }
  if (count > limit) return {std::string(), false};
  return {std::string(t), true};
}

// One to 64 ASCII letters, digits or hyphens. Blanks fail, so the caller must trim first; a blank
// inside, as in "12 34", is refused.
bool barcodeForm(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

// Changes only a to z, whatever the locale: "ean13" becomes "EAN13".
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Steps 3 and on of the row's checks, on a decoded row.
rowIssue checkRow(const Row& in, std::string& ext, row& out) {
  auto [id, id_ok] = cleanText(in.external_id.value_or(""), 128);
  if (!in.external_id || !id_ok) return issue("external_id_invalid");
  // Handed over apart from out, because parseRow empties out on a later issue while the caller
  // still gets the id of the failed row.
  ext = id;
  out.ext = id;
  out.weighed = in.sold_by_weight.value_or(false);
  auto [name, name_ok] = cleanName(in.name.value_or(""), catalogrules::kMaxNameChars);
  if (!in.name || !name_ok) return issue("name_invalid");
  out.name = std::move(name);
  // Both ends are allowed, so a price of 0 is valid.
  if (!in.price_minor || *in.price_minor < 0 || *in.price_minor > kMaxPrice) return issue("price_invalid");
  out.price = *in.price_minor;
  // A blank sku counts as none and leaves out.sku empty; only a sku with content can be invalid.
  if (in.sku && !TrimUnicodeSpace(*in.sku).empty()) {
    auto [sku, sku_ok] = cleanText(*in.sku, 64);
    if (!sku_ok) return issue("sku_invalid");
    out.sku = std::move(sku);
  }
  if (in.category_path) {
    // Depth is judged before the levels, so five levels with a blank one among them give
    // "category_too_deep".
    if (in.category_path->size() > kMaxCategoryLevels) return issue("category_too_deep", {"4"});
    std::vector<std::string> path;
    for (const auto& level : *in.category_path) {
      auto [l, ok] = cleanName(level, catalogrules::kMaxNameChars);
      if (!ok) return issue("category_level_invalid");
      path.push_back(std::move(l));
    }
    // Set for an empty list as well, which keeps "clear the category" apart from a key left out.
    out.catPath = std::move(path);
  }
  if (in.vat_rate_bp) {
    if (*in.vat_rate_bp < 0 || *in.vat_rate_bp > kMaxVAT) return issue("vat_out_of_range");
    out.vat = *in.vat_rate_bp;
    // The flag tells a given rate of 0 from no rate, as both leave vat at 0.
    out.hasVAT = true;
  }
  if (in.stock_qty) {
    // NaN compares false with any bound, so the range test alone would let it through.
    if (!std::isfinite(*in.stock_qty) || std::fabs(*in.stock_qty) > kMaxStock) return issue("stock_out_of_range");
    out.stock = *in.stock_qty;
    out.hasStock = true;
  }
  if (in.active) out.active = *in.active;
  auto [desc, desc_ok] = cleanDescription(in.description.value_or(""));
  if (!desc_ok) return issue("description_invalid");
  out.desc = std::move(desc);
  out.age = in.age_restricted;
  // Either half on its own brings both to the check, so a lone unit cannot slip by as if nothing
  // was given.
  if (in.net_quantity_value || in.net_quantity_unit) {
    if (!catalogrules::ValidNetQuantity(in.net_quantity_value, in.net_quantity_unit)) {
      return issue("net_quantity_invalid");
    }
    out.nqValue = in.net_quantity_value;
    out.nqUnit = in.net_quantity_unit;
  }

  const std::string first(TrimUnicodeSpace(in.barcode.value_or("")));
  std::vector<std::string> codes;
  // The single barcode goes in front of the list, which makes it the one normalizeBarcodes marks
  // as primary.
  if (!first.empty()) codes.push_back(first);
  if (in.barcodes) codes.insert(codes.end(), in.barcodes->begin(), in.barcodes->end());
  const std::string type = upperASCII(TrimUnicodeSpace(in.barcode_type.value_or("")));
  // The type speaks only for the single barcode field: a type without that code, or with a code
  // that is not a key of that type, fails the row.
  if (!type.empty() && (first.empty() || !barcode::Shared().IsLookupKey(type, first))) {
    return issue("barcode_invalid");
  }
  // Counted before repeats are dropped: eleven copies of "B1" are too many, though one would
  // remain.
  if (codes.size() > kMaxBarcodes) return issue("too_many_barcodes", {"10"});
  for (const auto& raw : codes) {
    std::string code(TrimUnicodeSpace(raw));
    // A blank entry of the list fails here, unlike a blank single barcode, which was skipped
    // above.
    if (!barcodeForm(code)) return issue("barcode_invalid");
    bool seen = false;
    for (const auto& b : out.barcodes) seen = seen || b.Barcode == code;
    if (seen) continue;
    catalogtypes::BarcodeInput b;
    // Must come before code is moved from in the next statement. Codes from the list get an empty
    // type, which sends them down the untyped path of normalizeBarcodes.
    b.BarcodeType = code == first ? type : "";
    b.Barcode = std::move(code);
    out.barcodes.push_back(std::move(b));
  }
  return {};
}

}  // namespace

rowIssue issue(std::string code, std::vector<std::string> args) { return {std::move(code), std::move(args)}; }

std::string rowIssue::Text() const {
  // A code that the table lacks is shown as itself.
  std::string_view tmpl = Code;
  for (const auto& d : kIssues) {
    if (d.code == Code) tmpl = d.text;
  }
  std::string out;
  size_t arg = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
      // Only the template is scanned, so a "%s" inside an argument stays as it is. With too few
      // arguments the placeholder simply disappears.
      if (arg < Args.size()) out += Args[arg++];
      ++i;
      continue;
    }
    out += tmpl[i];
  }
  return out;
}

const std::vector<std::string>& IssueCodes() {
  // Built once, on the first call, and never freed, so the returned reference holds until the
  // process ends. The order is that of the table.
  static const auto* codes = [] {
    auto* v = new std::vector<std::string>();
    for (const auto& d : kIssues) v->emplace_back(d.code);
    return v;
  }();
  return *codes;
}

std::pair<std::string, bool> cleanText(std::string_view s, size_t limit) {
  // Of the invisible format characters only the zero width non-joiner and joiner pass, since some
  // scripts need them for correct spelling.
  auto out = cleaned(s, limit, [](char32_t c) { return !control(c) && (!format(c) || c == 0x200C || c == 0x200D); });
  // cleaned accepts an empty text; here it counts as a failure, which is why checkRow tests for a
  // blank sku before calling.
  if (out.first.empty()) out.second = false;
  return out;
}

std::pair<std::string, bool> cleanName(std::string_view s, size_t limit) {
  auto checked = catalogrules::CheckSingleLineName(s);
  // The limit applies to the text the check returned, not to the text as sent.
  if (!checked || checked->empty() || RuneCount(*checked) > limit) return {std::string(), false};
  return {std::move(*checked), true};
}

std::pair<std::string, bool> cleanDescription(std::string_view s) {
  return cleaned(s, 1000, [](char32_t c) {
    // These three are control characters, so they must be let through before the control test
    // below.
    if (c == '\t' || c == '\n' || c == '\r') return true;
    return !control(c) && (!format(c) || c == 0xAD || (c >= 0x200C && c <= 0x200F));
  });
}

std::pair<std::string, rowIssue> parseRow(std::string_view raw, row& out) {
  // Clears what an earlier call left, so one row struct can be reused.
  out = row{};
  auto end = firstValueEnd(raw);
  if (!end) return {"", issue("row_invalid")};
  // The last argument turns exceptions off: bad JSON comes back as a discarded value. Only the
  // slice is parsed, which lets trailing text get its own issue below.
  Json j = Json::parse(raw.substr(0, *end), nullptr, false);
  Row in;
  if (j.is_discarded() || !decodeRow(j, in)) return {"", issue("row_not_object")};
  // Comes after the decode, so "[] {}" reports "row_not_object" and not the trailing text.
  if (skipSpace(raw, *end) != raw.size()) return {"", issue("row_not_single_object")};
  std::string ext;
  rowIssue got = checkRow(in, ext, out);
  // checkRow fills out field by field, so a late failure would otherwise leave half a row behind.
  if (!got.none()) out = row{};
  return {std::move(ext), std::move(got)};
}

rowIssue normalizeBarcodes(const Context& ctx, const catalog::BarcodeRepo& barcodes, db::Querier& q, row& r) {
  std::vector<catalogtypes::BarcodeInput> kept;
  for (size_t i = 0; i < r.barcodes.size(); ++i) {
    const auto& given = r.barcodes[i];
    catalogtypes::BarcodeInput in = given;
    // The store's rules need an owner; the item is not made yet.
    in.ItemID = "pending";
    in.IsPrimary = i == 0;
    auto norm = in.BarcodeType.empty() ? barcodes.NormalizeBarcode(ctx, q, in)
                                       : barcodes.NormalizeTypedBarcode(ctx, q, in);
    // Reports the code as sent. r is written only after the loop, so its list is still whole on
    // this return.
    if (!norm) return issue("barcode_not_accepted", {given.Barcode});
    bool seen = false;
    // checkRow compared the codes as sent; this compares stored forms, as two different spellings
    // may share one.
    for (const auto& k : kept) seen = seen || k.Barcode == norm->Barcode;
    if (seen) continue;
    norm->ItemID.clear();
    kept.push_back(std::move(*norm));
  }
  // Sets the flag by final position, so exactly one entry of a non-empty list is primary.
  for (size_t i = 0; i < kept.size(); ++i) kept[i].IsPrimary = i == 0;
  r.barcodes = std::move(kept);
  return {};
}

}  // namespace cv::catsync
