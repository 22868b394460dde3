// Rows of the cloud's catalogue: their ids, their checks and order within a
// page, and the reading of a row's fields.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/cloud/catalogsync/catalogpull_internal.h"

namespace cv::catalogpull {

namespace {

// Checks, orders and reads the rows of a catalogue page. rowFromJSON makes a row whose data stays
// JSON text, validatePage and checkProgress hold the page against the position it was asked from,
// and dependencyOrder arranges the rows so that those others build on come first. decodeFields
// then opens the data of one row, and the getters differ mainly in how they treat an absent key,
// null and blank text. The functions keep no state between calls, but dependencyOrder needs rows
// of one version to stand together, which validatePage ensures.
bool hex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes only the 36 character form with dashes after 8, 12, 16 and 20 digits. The result is in
// lower case, so two spellings of one id compare equal.
std::optional<std::string> uuidOf(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  bool nonzero = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
    } else if (!hex(s[i])) {
      return std::nullopt;
    } else if (s[i] != '0') {
      nonzero = true;
    }
  }
  // The nil UUID names no record: it would make every unknown id one record.
  if (!nonzero) return std::nullopt;
  return ToLowerASCII(s);
}

// The result is an index into the nine buckets of orderGroup, so a new position needs a larger
// array there. A live option set comes before items and variants, a deleted one after both; kinds
// not named here go last.
int kindPosition(const Row& r) {
  if (r.Kind == "tax_code") return 0;
  if (r.Kind == "modifier_group") return 1;
  if (r.Kind == "option_set") return r.Deleted ? 6 : 2;
  if (r.Kind == "category") return 3;
  if (r.Kind == "item") return 4;
  if (r.Kind == "item_variant") return 5;
  if (r.Kind == "item_barcode") return 7;
  return 8;
}

}  // namespace

// For messages only: at most 64 bytes, and "invalid" if that piece is empty or not UTF-8.
std::string shownID(std::string_view text) {
  std::string_view cut = text.substr(0, std::min<size_t>(text.size(), 64));
  if (cut.empty() || !ValidUTF8(cut)) return "invalid";
  return std::string(cut);
}

Result<std::string> canonicalID(std::string_view text) {
  if (auto id = uuidOf(text)) return *id;
  return Fail(Error(fmt::format("cloud_id {} is not a UUID", Quote(shownID(text)))));
}

std::optional<std::string> canonicalUUID(std::string_view text) { return uuidOf(text); }

// Refuses the whole page at the first broken rule. A limit below zero would turn into a huge
// number in the cast, so callers must pass zero or more.
Status validatePage(const std::vector<Row>& rows, int64_t next, int64_t high, int64_t since, int limit) {
  // Equal values are fine: next equals since when nothing is new, and high equals next on the last
  // page.
  if (next < since || high < next) {
    return Fail(Error(fmt::format("catalogpull: malformed page: since {}, next {}, high_water {}", since, next, high)));
  }
  // A page may exceed the limit only to keep one version whole: 600 rows of version 9 pass a limit
  // of 500, versions 8 to 9 do not. Comparing the first and last row is enough, because the loop
  // below refuses rows out of order.
  if (rows.size() > static_cast<size_t>(limit) && rows.front().Version != rows.back().Version) {
    return Fail(Error(fmt::format("catalogpull: malformed page: {} rows over the limit {} across versions {}..{}",
                                  rows.size(), limit, rows.front().Version, rows.back().Version)));
  }
  int64_t prev = since;
  for (const Row& r : rows) {
    // With since 7 and next 9, versions 8, 8, 9 pass; a 7, a 10, or an 8 after a 9 fails.
    if (r.Version <= since || r.Version > next || r.Version < prev) {
      return Fail(Error(fmt::format("catalogpull: malformed page: row version {} outside ({}, {}] or out of order",
                                    r.Version, since, next)));
    }
    prev = r.Version;
  }
  return Ok();
}

// An empty page that stays at since while more is promised would make a caller ask for the same
// page without end. An empty page that moves next forward is accepted.
Status checkProgress(const std::vector<Row>& rows, int64_t next, int64_t high, int64_t since) {
  if (rows.empty() && next == since && next < high) {
    return Fail(Error(fmt::format("catalogpull: the feed did not advance past {} (high_water {})", since, high)));
  }
  return Ok();
}

// An empty result means there is no parent to wait for; a deleted row, unreadable data and a
// parent id that is no UUID all count as that.
std::string parentCloudID(const Row& row) {
  if (row.Deleted) return "";
  json d = json::parse(row.Data, nullptr, false);
  if (!d.is_object()) return "";
  auto it = d.find("parent_cloud_id");
  if (it == d.end() || !it->is_string()) return "";
  return uuidOf(it->get_ref<const std::string&>()).value_or("");
}

// Goes over the list until every row is placed or a pass places none. For C under B, B under A,
// then A, the first pass places A, the second B and the third C.
std::vector<Row> parentsFirst(std::vector<Row> rows) {
  if (rows.size() < 2) return rows;
  std::vector<std::string> ids(rows.size()), parents(rows.size());
  std::map<std::string, int> count;
  for (size_t i = 0; i < rows.size(); ++i) {
    ids[i] = uuidOf(rows[i].CloudID).value_or("");
    parents[i] = parentCloudID(rows[i]);
    // A count and not a flag, because one id may occur in several rows and a child waits for all
    // of them.
    ++count[ids[i]];
  }
  std::vector<Row> out;
  std::vector<bool> placed(rows.size(), false);
  for (bool progress = true; progress && out.size() < rows.size();) {
    progress = false;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (placed[i]) continue;
      const std::string& p = parents[i];
      // A row that names itself, or a parent that is not in this list, does not wait.
      if (!p.empty() && p != ids[i] && count[p] > 0) continue;
      placed[i] = progress = true;
      --count[ids[i]];
      out.push_back(rows[i]);
    }
  }
  // Rows left here wait on each other in a circle, or on one that does; they follow in their
  // received order so that none is lost.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!placed[i]) out.push_back(rows[i]);
  }
  return out;
}

// Rows of the same kind keep their received order, except categories, which are sorted by parent
// as well.
std::vector<Row> orderGroup(std::vector<Row> rows) {
  if (rows.size() < 2) return rows;
  std::vector<Row> buckets[9];
  for (Row& r : rows) buckets[kindPosition(r)].push_back(std::move(r));
  buckets[3] = parentsFirst(std::move(buckets[3]));
  std::vector<Row> out;
  // Moving the rows into the buckets emptied the elements but not the vector, so its size still
  // holds.
  out.reserve(rows.size());
  for (auto& b : buckets) {
    for (Row& r : b) out.push_back(std::move(r));
  }
  return out;
}

// Only rows next to each other with the same version are rearranged; no row passes one of another
// version, so versions still rise through the result.
std::vector<Row> dependencyOrder(std::vector<Row> rows) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size();) {
    size_t j = i;
    while (j < rows.size() && rows[j].Version == rows[i].Version) ++j;
    std::vector<Row> group(std::make_move_iterator(rows.begin() + i), std::make_move_iterator(rows.begin() + j));
    for (Row& r : orderGroup(std::move(group))) out.push_back(std::move(r));
    i = j;
  }
  return out;
}

// ---- fields ----

Result<fields> decodeFields(std::string_view data) {
  // Told apart from bad JSON to give a clearer message; rowFromJSON leaves the data empty when the
  // key is missing.
  if (TrimSpace(data).empty()) return Fail(Error("the row has no data"));
  json d = json::parse(data, nullptr, false);
  if (!d.is_object()) return Fail(Error("the row's data is not an object"));
  fields f;
  for (auto it = d.begin(); it != d.end(); ++it) f.m.emplace(it.key(), std::move(it.value()));
  return f;
}

// A null pointer means the key is absent; a JSON null comes back as a value. The pointer is good
// only while this object lives and its map keeps the entry.
const json* fields::get(std::string_view key) const {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

// Keeps three cases apart: absent gives the default value, null sets both flags, and text sets
// only the first.
Result<textField> fields::str(std::string_view key) const {
  const json* v = get(key);
  if (!v) return textField{};
  if (v->is_null()) return textField{"", true, true};
  if (!v->is_string()) return Fail(Error(fmt::format("{} must be a string", key)));
  return textField{v->get<std::string>(), true, false};
}

Result<intValue> fields::int64(std::string_view key) const {
  const json* v = get(key);
  if (!v) return intValue{};
  if (v->is_null()) return intValue{0, true, true};
  // The parser stores large positive numbers as unsigned, and 9223372036854775808 would turn
  // negative when read as signed. A number written with a fraction, even 1.0, is refused too.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    return intValue{v->get<int64_t>(), true, false};
  }
  return Fail(Error(fmt::format("{} must be a whole number", key)));
}

// Null is an error here, as it is neither true nor false.
Result<std::optional<bool>> fields::boolPtr(std::string_view key) const {
  const json* v = get(key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return Fail(Error(fmt::format("{} must be true or false", key)));
  return std::optional<bool>(v->get<bool>());
}

// Absent gives nullopt, null is refused, and an empty string passes as a value.
Result<std::optional<std::string>> fields::requiredStr(std::string_view key) const {
  const json* v = get(key);
  if (!v) return std::optional<std::string>();
  if (v->is_null()) return Fail(Error(fmt::format("{} must not be null", key)));
  if (!v->is_string()) return Fail(Error(fmt::format("{} must be a string", key)));
  return std::optional<std::string>(v->get<std::string>());
}

// Null becomes an empty string, so a caller can tell clearing a value from leaving it alone, which
// is nullopt.
Result<std::optional<std::string>> fields::clearableStr(std::string_view key) const {
  const json* v = get(key);
  if (!v) return std::optional<std::string>();
  if (v->is_null()) return std::optional<std::string>("");
  if (!v->is_string()) return Fail(Error(fmt::format("{} must be a string", key)));
  return std::optional<std::string>(v->get<std::string>());
}

// Absent, null and the empty string all give nullopt, so none of them can blank a value. Text of
// spaces only is not empty and is returned.
Result<std::optional<std::string>> fields::keepIfBlankStr(std::string_view key) const {
  const json* v = get(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Fail(Error(fmt::format("{} must be a string", key)));
  if (v->get_ref<const std::string&>().empty()) return std::optional<std::string>();
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<int64_t>> fields::intField(std::string_view key) const {
  const json* v = get(key);
  if (!v) return std::optional<int64_t>();
  // Checked before int64, which would accept null as 0.
  if (v->is_null()) return Fail(Error(fmt::format("{} must not be null", key)));
  auto n = int64(key);
  if (!n) return Fail(n.error());
  // The value is returned in 64 bits but must fit in 32: 2147483647 passes, 2147483648 does not.
  if (n->value < INT32_MIN || n->value > INT32_MAX) return Fail(Error(fmt::format("{} is out of range", key)));
  return std::optional<int64_t>(n->value);
}

// ---- the wire form ----

Result<Row> rowFromJSON(const json& j) {
  if (!j.is_object()) return Fail(Error("a row is not an object"));
  // A missing key or one of the wrong type leaves the default in place and is no error here; only
  // a row that is no object fails.
  Row r;
  auto text = [&](const char* k, std::string& into) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) into = it->get<std::string>();
  };
  text("kind", r.Kind);
  text("cloud_id", r.CloudID);
  if (auto it = j.find("version"); it != j.end() && it->is_number_integer()) r.Version = it->get<int64_t>();
  if (auto it = j.find("deleted"); it != j.end() && it->is_boolean()) r.Deleted = it->get<bool>();
  // A null is kept as the text "null", which decodeFields later refuses as not an object, while a
  // missing key leaves the data empty.
  if (auto it = j.find("data"); it != j.end()) r.Data = it->dump();
  return r;
}

json rowJSON(const Row& r) {
  // Empty text is no valid JSON, so it is turned into null without parsing. A row that came
  // without data therefore goes out with a null.
  json data = r.Data.empty() ? json() : json::parse(r.Data, nullptr, false);
  return {{"kind", r.Kind}, {"cloud_id", r.CloudID}, {"version", r.Version}, {"deleted", r.Deleted}, {"data", data}};
}

}  // namespace cv::catalogpull
