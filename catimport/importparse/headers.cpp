/*
 * Recognises columns by comparing lower-cased header texts with one fixed alias table, on which
 * format detection, the neutral-header test and the operator's mapping all build. headerIndex
 * matches in four passes, and the first pass to claim a field keeps it. mappedIndex settles the
 * operator's choices first, blanks those header cells and gives what is left to headerIndex.
 * headerIndex does not remove a byte-order mark, while hasColumn, hasExactHeader and NeutralHeader
 * do. sniffDelimiter stands apart and reads only raw text.
 */
#include "catimport/importparse/headers.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "catimport/importparse/text.h"
#include "internal/base/text.h"

namespace cv::importparse {

namespace {

// The names must be written in lower case and trimmed, since they are compared with headers
// already brought to that form.
struct Aliases {
  std::string_view field;
  std::vector<std::string_view> names;
};

// Built on first use and never freed, so the views and references into it stay valid until the
// process ends. An alias may stand under several fields: "handle" is listed for both token and
// handle, so that one column fills both.
const std::vector<Aliases>& headerAliases() {
  static const auto* table = new std::vector<Aliases>{
      {"name", {"name", "item name", "product name", "title"}},
      {"sku", {"sku", "reference", "item code"}},
      {"barcode", {"barcode", "gtin", "upc", "ean", "barcodes"}},
      {"price", {"price", "default price", "retail price", "sale price", "price [gbp]"}},
      {"category", {"category", "category name", "group", "subcategory", "sub-category", "class"}},
      {"department", {"department", "dept"}},
      {"description", {"description", "details"}},
      {"weighed", {"sold by weight", "weighed", "sold by weight (y/n)", "weighed (y/n)"}},
      {"age_restricted", {"age restricted", "age restricted (y/n)"}},
      {"item_type", {"item type", "item_type"}},
      {"stock",
       {"in stock", "stock", "quantity", "qty", "in_stock", "on_hand", "on hand", "current quantity",
        "stock quantity", "opening stock"}},
      {"track_stock",
       {"track inventory", "track inventory?", "track stock", "track stock?", "tracks stock", "inventory tracking",
        "stock control", "enable stock control"}},
      {"reorder_level",
       {"reorder level", "reorder_level", "reorder point", "reorder at", "low stock", "low stock threshold",
        "low stock level", "stock alert count", "min stock", "minimum stock"}},
      {"reorder_alert", {"stock alert enabled", "low stock alert enabled", "reorder alert enabled"}},
      {"tax", {"tax", "tax %", "tax rate", "vat", "vat %", "vat rate"}},
      {"takeaway_tax", {"takeaway tax", "takeaway tax %", "takeaway vat", "takeaway rate", "takeaway tax rate"}},
      {"net_quantity", {"net quantity", "net qty", "net content", "net contents"}},
      {"net_quantity_unit", {"net quantity unit", "net qty unit", "net content unit", "net contents unit"}},
      {"variation", {"variation name"}},
      {"token", {"token", "handle"}},
      {"handle", {"handle"}},
      {"option1_value", {"option1 value"}},
      {"option2_value", {"option2 value"}},
      {"option3_value", {"option3 value"}},
      {"variant_sku", {"variant sku"}},
      {"variant_price", {"variant price"}},
      {"variant_barcode", {"variant barcode"}},
      {"variant_stock", {"variant inventory qty"}},
      {"shopify_type", {"type"}},
      {"item_id", {"item id"}},
      {"variant_id", {"variant id"}},
  };
  return *table;
}

// "Reorder point" outranks the other aliases of its field wherever it stands: with "Low stock" in
// column 0 and "Reorder point" in column 1, reorder_level is 1.
constexpr std::string_view kPreferredField = "reorder_level";
constexpr std::string_view kPreferredAlias = "reorder point";

// NeutralHeader counts a recognised field as neutral unless it is listed here, so a new field for
// one source's columns has to be added to this list as well. shopify_type is not in it, which
// makes "Type" neutral.
constexpr std::string_view kSourceSpecific[] = {"variation",     "token",         "handle",         "option1_value",
                                                "option2_value", "option3_value", "variant_sku",    "variant_price",
                                                "variant_barcode", "variant_stock", "item_id",      "variant_id"};

// The order matters: mappedIndex checks the operator's fields in this sequence, which decides the
// error reported when several fields are wrong.
constexpr std::string_view kMappable[] = {"name",        "price",          "sku",           "barcode",
                                          "category",    "department",     "description",   "tax",
                                          "takeaway_tax", "stock",         "track_stock",   "weighed",
                                          "age_restricted", "item_type",   "net_quantity",  "net_quantity_unit"};

std::string lowered(std::string_view h) { return lowerText(trimSpace(h)); }

// Accepts the alias itself or the alias followed by " [", so "price [eur]" matches "price" while
// "price (net)" and "prices" do not. The size test ensures that two characters follow the alias.
bool looseMatch(std::string_view lowered_header, std::string_view alias) {
  if (lowered_header == alias) return true;
  return lowered_header.size() > alias.size() + 1 && lowered_header.starts_with(alias) &&
         lowered_header.substr(alias.size(), 2) == " [";
}

std::string_view withoutBOM(std::string_view h) { return h.starts_with(kBOM) ? h.substr(kBOM.size()) : h; }

// A text cut to 64 bytes at a whole character, with an ellipsis.
std::string shorten(std::string_view s) {
  if (s.size() <= 64) return std::string(s);
  size_t cut = 64;
  // Drop a sequence the cut broke: step back to its lead byte.
  size_t lead = cut;
  while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    unsigned char c = static_cast<unsigned char>(s[lead - 1]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A three-byte character starting at index 63 would end at 66, so the cut moves back to 63;
    // one starting at 61 ends exactly at 64 and is kept.
    if (lead - 1 + len > cut) cut = lead - 1;
  }
  return std::string(s.substr(0, cut)) + "…";
}

Error mappingError(std::string code, std::string field, std::string header) {
  MappingError detail{std::move(code), std::move(field), std::move(header)};
  // The message is formatted while detail still holds its texts; the last step moves them into the
  // error.
  Error e(fmt::format("column mapping: {} (field {}, header {})", detail.Code, Quote(detail.Field), Quote(detail.Header)));
  return e.WithDetail(std::move(detail));
}

}  // namespace

std::span<const std::string_view> mappableFields() { return kMappable; }

// Cuts at the last "(", so "size (cm) (eu)" becomes "size (cm)", and a text that is nothing but a
// note, such as "(net)", becomes empty.
std::string stripTrailingParen(std::string_view text) {
  if (!text.ends_with(')')) return std::string(text);
  size_t open = text.rfind('(');
  if (open == std::string_view::npos) return std::string(text);
  return std::string(trimSpace(text.substr(0, open)));
}

// Each field gets at most one column, but one column may serve several fields. The order of the
// passes is the ranking: in "Price (incl. VAT)", "Price" the second column wins, because pass 2
// finds the plain text before pass 4 looks at headers without their notes.
ColumnIndex headerIndex(std::span<const std::string> headers) {
  ColumnIndex idx;
  std::vector<std::string> low(headers.size()), stripped(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    low[i] = lowered(headers[i]);
    stripped[i] = stripTrailingParen(low[i]);
  }
  // emplace leaves an existing entry alone, so a later claim cannot displace an earlier one.
  auto take = [&idx](std::string_view field, size_t col) {
    idx.emplace(std::string(field), static_cast<int>(col));
  };
  // 1. The preferred alias, loosely.
  for (size_t i = 0; i < low.size(); ++i) {
    if (looseMatch(low[i], kPreferredAlias)) {
      take(kPreferredField, i);
      break;
    }
  }
  // 2. Every alias, loosely, leftmost column first.
  for (size_t i = 0; i < low.size(); ++i) {
    for (const auto& a : headerAliases()) {
      // With columns walked from the left, this check makes the leftmost one win: "Qty",
      // "Quantity" gives stock column 0.
      if (idx.contains(std::string(a.field))) continue;
      for (auto name : a.names) {
        if (looseMatch(low[i], name)) {
          take(a.field, i);
          break;
        }
      }
    }
  }
  // 3. The preferred alias after the parenthesised note is gone.
  if (!idx.contains(std::string(kPreferredField))) {
    // Comes before pass 4 so that "Reorder point (units)" beats a "Low stock (pcs)" to its left,
    // but it cannot displace a "Reorder level" found in pass 2.
    for (size_t i = 0; i < stripped.size(); ++i) {
      if (stripped[i] == kPreferredAlias) {
        take(kPreferredField, i);
        break;
      }
    }
  }
  // 4. Every alias, exactly, after the note is gone.
  for (size_t i = 0; i < stripped.size(); ++i) {
    if (stripped[i].empty()) continue;
    for (const auto& a : headerAliases()) {
      if (idx.contains(std::string(a.field))) continue;
      if (std::find(a.names.begin(), a.names.end(), stripped[i]) != a.names.end()) take(a.field, i);
    }
  }
  return idx;
}

// The text must be given in lower case and trimmed. The byte-order mark goes before the trimming,
// since spaces behind it would otherwise remain.
bool hasExactHeader(std::span<const std::string> headers, std::string_view text) {
  for (const auto& h : headers) {
    if (lowered(withoutBOM(h)) == text) return true;
  }
  return false;
}

// Takes a field key, not an alias; an unknown key gives false. Only presence matters here, so
// plain and note-stripped headers are tested together without the ranking of headerIndex.
bool hasColumn(std::span<const std::string> headers, std::string_view field) {
  const Aliases* aliases = nullptr;
  for (const auto& a : headerAliases()) {
    if (a.field == field) aliases = &a;
  }
  if (aliases == nullptr) return false;
  for (const auto& h : headers) {
    std::string low = lowered(withoutBOM(h));
    std::string stripped = stripTrailingParen(low);
    for (auto name : aliases->names) {
      if (looseMatch(low, name) || stripped == name) return true;
    }
  }
  return false;
}

// The first three tests look for words anywhere in the joined row, the later ones at whole
// headers. The order decides mixed files: Handle and Variant SKU beside "Sold by weight" is
// "loyverse", and a department column beside Item ID and Variant ID gives "generic-erp".
std::string DetectFormat(std::span<const std::string> headers) {
  std::string joined;
  for (size_t i = 0; i < headers.size(); ++i) {
    // The separator keeps a searched text from matching across the border of two cells.
    if (i > 0) joined.push_back('|');
    joined.append(headers[i]);
  }
  joined = lowerText(joined);
  auto has = [&joined](std::string_view w) { return joined.find(w) != std::string::npos; };
  if (has("handle") && has("sold by weight")) return "loyverse";
  if (has("token") && has("variation name")) return "square";
  if (has("set up different prices and vat for takeaway")) return "sumup";
  if (hasColumn(headers, "handle") && hasExactHeader(headers, "variant sku")) return "shopify";
  if (hasColumn(headers, "department")) return "generic-erp";
  if (hasExactHeader(headers, "item id") && hasExactHeader(headers, "variant id")) return "sumup";
  return "generic";
}

std::string foldHeader(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t r = DecodeRune(text, i);
    // A result of -1 is not tested for white space, and its bytes are copied below as they stand.
    bool space = r != static_cast<char32_t>(-1) && u_isUWhiteSpace(static_cast<UChar32>(r));
    if (space) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing runs leave nothing.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return lowerText(out);
}

bool NeutralHeader(std::string_view header) {
  std::string h = foldHeader(withoutBOM(trimSpace(header)));
  if (h.empty()) return false;
  std::vector<std::string> one{h};
  // One header can yield several fields, and one outside the source-specific list is enough.
  // "Handle" yields token and handle, both listed, so it is not neutral.
  for (const auto& [field, col] : headerIndex(one)) {
    if (std::find(std::begin(kSourceSpecific), std::end(kSourceSpecific), field) == std::end(kSourceSpecific)) {
      return true;
    }
  }
  return false;
}

// Without a mapping the format is not looked at. Otherwise the checks run in a fixed order:
// format, unknown fields, then each mapped field, and the first failure is returned.
Result<ColumnIndex> mappedIndex(std::span<const std::string> headers, std::string_view format, const Mapping* mapping) {
  if (mapping == nullptr || mapping->empty()) return headerIndex(headers);
  if (format != "generic" && format != "generic-erp") return Fail(mappingError("not_generic", "", ""));
  std::vector<std::string> unknown;
  for (const auto& [field, header] : *mapping) {
    if (std::find(std::begin(kMappable), std::end(kMappable), field) == std::end(kMappable)) unknown.push_back(field);
  }
  if (!unknown.empty()) {
    // The mapping is unordered; sorting makes the reported field the same on every run.
    std::sort(unknown.begin(), unknown.end());
    return Fail(mappingError("unknown_field", shorten(unknown.front()), ""));
  }
  // Keeps all columns of a folded text, so that a header occurring twice is refused as ambiguous
  // and not settled by position.
  std::map<std::string, std::vector<int>> by_header;
  for (size_t i = 0; i < headers.size(); ++i) by_header[foldHeader(headers[i])].push_back(static_cast<int>(i));

  std::vector<bool> taken(headers.size(), false);
  std::vector<std::string_view> excluded;
  std::vector<std::pair<std::string_view, int>> mapped;
  for (std::string_view field : kMappable) {
    auto it = mapping->find(std::string(field));
    if (it == mapping->end()) continue;
    const std::string& text = it->second;
    // Refused before any folding, and with a shortened copy, so the error does not carry the whole
    // text.
    if (text.size() > 1024) return Fail(mappingError("header_not_found", std::string(field), shorten(text)));
    std::string folded = foldHeader(text);
    if (folded.empty()) {
      excluded.push_back(field);
      continue;
    }
    auto cols = by_header.find(folded);
    if (cols == by_header.end()) return Fail(mappingError("header_not_found", std::string(field), text));
    if (cols->second.size() > 1) return Fail(mappingError("header_ambiguous", std::string(field), text));
    int col = cols->second.front();
    if (taken[static_cast<size_t>(col)]) return Fail(mappingError("header_reused", std::string(field), text));
    taken[static_cast<size_t>(col)] = true;
    mapped.emplace_back(field, col);
  }
  // Taken cells are blanked, not removed, so the remaining headers keep their column numbers.
  std::vector<std::string> rest(headers.begin(), headers.end());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (taken[i]) rest[i].clear();
  }
  ColumnIndex idx = headerIndex(rest);
  // Exclusions and mapped columns are applied after recognition, since headerIndex may have found
  // another column for the same field; a field is in one of the two lists at most.
  for (auto field : excluded) idx.erase(std::string(field));
  for (const auto& [field, col] : mapped) idx[std::string(field)] = col;
  return idx;
}

char sniffDelimiter(std::string_view start) {
  size_t comma = 0, semicolon = 0, tab = 0;
  bool quoted = false;
  for (char c : start) {
    // A doubled quote inside a quoted cell flips the state twice and so changes nothing.
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    // Must come before the line-end test: a line break inside quotes does not end the header.
    if (quoted) continue;
    if (c == '\n' || c == '\r') break;
    if (c == ',') ++comma;
    if (c == ';') ++semicolon;
    if (c == '\t') ++tab;
  }
  char best = ',';
  size_t best_count = comma;
  // The strict comparisons settle ties: comma stays ahead of both others, and semicolon ahead of
  // tab.
  if (semicolon > best_count) {
    best = ';';
    best_count = semicolon;
  }
  if (tab > best_count) best = '\t';
  return best;
}

}  // namespace cv::importparse
