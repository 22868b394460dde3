/*
 * Holds one table of field declarations and drives the checking and encoding of events from it. An
 * event's variant index selects its declaration, and ValuesOf lists its values in the same order,
 * so that validate and marshal can walk the two side by side. The table is itself checked against
 * the records, and a kind that fails is refused by validate. Adding a kind or field means changing
 * the record, the table, ValuesOf, the sample list, the allowed names and, for an enum, the
 * vocabulary together. The shared tables are not changed once built.
 */
#include "internal/diagnostics/events.h"

#include <algorithm>
#include <map>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace cv::diagnostics {

namespace {

using FieldValue = std::variant<std::string_view, bool, int64_t, uint64_t>;

FieldDecl Text(std::string_view name, std::string_view json, std::string_view diag) {
  return {name, json, diag, FieldType::kString, 0};
}
FieldDecl Flag(std::string_view name, std::string_view json) { return {name, json, "bool", FieldType::kBool, 0}; }
FieldDecl Signed64(std::string_view name, std::string_view json, std::string_view diag) {
  return {name, json, diag, FieldType::kInt, 64};
}
FieldDecl Unsigned64(std::string_view name, std::string_view json, std::string_view diag) {
  return {name, json, diag, FieldType::kUint, 64};
}

// The declarations, in the order of the Event alternatives.
const std::vector<KindDecl>& Kinds() {
  // Position carries meaning twice: entry n describes variant alternative n, and the fields of an
  // entry follow the order in which ValuesOf returns them. Swapping two fields of the same type
  // would pass the start check and write each value under the other's key.
  static const auto* kinds = new std::vector<KindDecl>{
      {"PluginAsk",
       "plugin_ask",
       {Text("Event", "event", "id"), Text("PluginID", "plugin_id", "id"), Text("PluginVersion", "plugin_version", "id"),
        Flag("CacheHit", "cache_hit"), Unsigned64("Generation", "generation", "count"),
        Signed64("DurationMS", "duration_ms", "ms"), Text("CorrelationID", "correlation_id", "id"),
        Text("Outcome", "outcome", "enum")}},
      {"TaxProvenance",
       "tax_provenance",
       {Text("TaxCodeID", "tax_code_id", "id"), Text("From", "from", "enum"), Text("To", "to", "enum")}},
      {"TableAssignment",
       "table_assignment",
       {Text("TableID", "table_id", "id"), Text("Action", "action", "enum"), Text("Outcome", "outcome", "enum"),
        Text("Via", "via", "enum")}},
      {"OrderStatus",
       "order_status",
       {Text("OrderID", "order_id", "id"), Text("Status", "status", "enum"), Flag("Applied", "applied"),
        Text("Via", "via", "enum")}},
      {"Environment",
       "environment",
       {Text("AppVersion", "app_version", "id"), Text("OS", "os", "id"), Text("Arch", "arch", "id"),
        Text("DeviceModel", "device_model", "id"), Text("TillID", "till_id", "id"),
        Text("DisplayMode", "display_mode", "enum")}},
      {"PluginState",
       "plugin_state",
       {Text("PluginID", "plugin_id", "id"), Text("Version", "version", "id"), Text("Checksum", "checksum", "id"),
        Text("State", "state", "enum")}},
      {"Gap", "diagnostic_gap", {Signed64("DroppedCount", "dropped_count", "count")}},
  };
  return *kinds;
}

// The closed word lists, keyed by wire type and wire field name, such as "order_status.via".
// Matching is exact, so "Answer" is not "answer", and an empty string is not a word of any list.
const std::map<std::string, std::vector<std::string>, std::less<>>& EnumValues() {
  static const auto* values = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"plugin_ask.outcome", {"answer", "no_opinion", "error", "malformed"}},
      {"tax_provenance.from", {"active_override", "catalog_suggestion", "absent"}},
      {"tax_provenance.to", {"active_override", "catalog_suggestion", "absent"}},
      {"table_assignment.action", {"claim", "release"}},
      {"table_assignment.outcome", {"claimed", "refused", "error"}},
      {"table_assignment.via", {"primary", "local"}},
      {"order_status.status", {"new", "preparing", "ready", "collected", "cancelled"}},
      {"order_status.via", {"primary", "local"}},
      {"environment.display_mode", {"register", "backoffice", "self_order"}},
      {"plugin_state.state", {"active", "installed", "broken", "revoked", "failed", "unknown"}},
  };
  return *values;
}

// A second list kept apart from the declarations: a kind that is declared but not named here stays
// unrecordable.
const std::set<std::string, std::less<>> kAllowedTypes = {
    "plugin_ask", "tax_provenance", "table_assignment", "order_status", "environment", "plugin_state", "diagnostic_gap"};

std::string EnumKey(std::string_view type, std::string_view json) {
  return std::string(type) + "." + std::string(json);
}

// The strings are returned as views into e, so the event must outlive the result. The last branch
// takes whatever is left, which today is Gap; a new alternative without a branch of its own would
// land there and fail to compile unless it too had a DroppedCount.
std::vector<FieldValue> ValuesOf(const Event& e) {
  return std::visit(
      [](const auto& v) -> std::vector<FieldValue> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PluginAsk>) {
          return {v.Event, v.PluginID, v.PluginVersion, v.CacheHit, v.Generation, v.DurationMS, v.CorrelationID,
                  v.Outcome};
        } else if constexpr (std::is_same_v<T, TaxProvenance>) {
          return {v.TaxCodeID, v.From, v.To};
        } else if constexpr (std::is_same_v<T, TableAssignment>) {
          return {v.TableID, v.Action, v.Outcome, v.Via};
        } else if constexpr (std::is_same_v<T, OrderStatus>) {
          return {v.OrderID, v.Status, v.Applied, v.Via};
        } else if constexpr (std::is_same_v<T, Environment>) {
          return {v.AppVersion, v.OS, v.Arch, v.DeviceModel, v.TillID, v.DisplayMode};
        } else if constexpr (std::is_same_v<T, PluginState>) {
          return {v.PluginID, v.Version, v.Checksum, v.State};
        } else {
          return {v.DroppedCount};
        }
      },
      e);
}

// Whether the value held is of the declared type; a declaration that does not
// describe its record makes the kind unrecordable.
bool Describes(const FieldDecl& d, const FieldValue& v) {
  switch (d.type) {
    case FieldType::kString: return std::holds_alternative<std::string_view>(v);
    case FieldType::kBool: return std::holds_alternative<bool>(v);
    // Integers are held in 64 bits here, so a declaration of 32 bits or of no width is refused,
    // although checkEventShape alone would accept it.
    case FieldType::kInt: return std::holds_alternative<int64_t>(v) && d.bits == 64;
    case FieldType::kUint: return std::holds_alternative<uint64_t>(v) && d.bits == 64;
    // FieldValue has no floating-point alternative, so no value can match.
    case FieldType::kFloat: return false;
  }
  return false;
}

// Built once at start: a kind is recordable when its declaration is well
// formed, its wire name allowed and it describes its record.
const std::map<std::string, bool, std::less<>>& Registered() {
  static const auto* reg = [] {
    auto* out = new std::map<std::string, bool, std::less<>>();
    // One default-built sample for each kind. A kind left out gets no entry in the map, and
    // registered then answers false for it.
    const Event samples[] = {PluginAsk{}, TaxProvenance{}, TableAssignment{}, OrderStatus{},
                             Environment{}, PluginState{}, Gap{}};
    for (const Event& sample : samples) {
      const KindDecl& k = declOf(sample);
      auto values = ValuesOf(sample);
      // The sizes are compared before the loop because it indexes both lists by the same i.
      bool ok = checkEventShape(k).empty() && kAllowedTypes.contains(k.type) && values.size() == k.fields.size();
      for (size_t i = 0; ok && i < values.size(); ++i) ok = Describes(k.fields[i], values[i]);
      (*out)[std::string(k.type)] = ok;
    }
    return out;
  }();
  return *reg;
}

// Accepts up to 128 bytes of ASCII letters, digits and - _ . : + / @. An empty string passes, so
// an optional id may be left blank. The length is in bytes, and each byte of an accented letter in
// UTF-8 falls outside the ranges, so such letters fail.
bool OpaqueID(std::string_view s) {
  if (s.size() > 128) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':' || c == '+' || c == '/' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::string TypeName(const FieldDecl& f) {
  switch (f.type) {
    case FieldType::kString: return "string";
    case FieldType::kBool: return "bool";
    case FieldType::kInt: return f.bits == 0 ? "int" : fmt::format("int{}", f.bits);
    case FieldType::kUint: return f.bits == 0 ? "uint" : fmt::format("uint{}", f.bits);
    case FieldType::kFloat: return f.bits == 32 ? "float32" : "float64";
  }
  return "unknown";
}

}  // namespace

// Collects the problems instead of stopping at the first, in field order. A field that is
// unexported, or whose class is missing or unknown, ends there, since the later checks depend on
// its class; the type and vocabulary checks can each add a sentence.
std::vector<std::string> checkEventShape(const KindDecl& kind) {
  std::vector<std::string> problems;
  for (const FieldDecl& f : kind.fields) {
    std::string subject = std::string(kind.name) + "." + std::string(f.name);
    // An empty wire key falls back to the field's name, for the reserved-name check and the
    // vocabulary lookup alike.
    std::string_view json = f.json.empty() ? f.name : f.json;
    // marshal writes these two keys itself after the fields, so a field of that name would be
    // overwritten. The remaining checks still run for it.
    if (json == "at" || json == "type") {
      problems.push_back(fmt::format("{}: json name {} is reserved by the event envelope (marshal writes it after "
                                     "decode) and cannot be used as a field name",
                                     subject, Quote(json)));
    }
    if (!f.exported) {
      problems.push_back(subject + ": unexported field — every field must be a declared, exported wire field");
      continue;
    }
    if (f.diag.empty()) {
      problems.push_back(subject + ": no diag tag — declare id|enum|count|ms|bool");
      continue;
    }
    if (f.diag != "id" && f.diag != "enum" && f.diag != "count" && f.diag != "ms" && f.diag != "bool") {
      problems.push_back(fmt::format("{}: unknown diag kind {}", subject, Quote(f.diag)));
      continue;
    }
    if ((f.diag == "id" || f.diag == "enum") && f.type != FieldType::kString) {
      problems.push_back(fmt::format("{}: diag {} must be string, is {}", subject, Quote(f.diag), TypeName(f)));
    }
    if (f.diag == "enum" && !EnumValues().contains(EnumKey(kind.type, json))) {
      problems.push_back(subject + ": enum field has no registered vocabulary in enumValues");
    }
    if (f.diag == "bool" && f.type != FieldType::kBool) {
      problems.push_back(fmt::format("{}: diag \"bool\" must be bool, is {}", subject, TypeName(f)));
    }
    // A width of 0 stands for a plain int or uint. A count declared as int8 fails and is reported
    // as "int8".
    bool integer = (f.type == FieldType::kInt || f.type == FieldType::kUint) && (f.bits == 0 || f.bits == 32 || f.bits == 64);
    if ((f.diag == "count" || f.diag == "ms") && !integer) {
      problems.push_back(fmt::format("{}: diag {} must be an integer type, is {}", subject, Quote(f.diag), TypeName(f)));
    }
  }
  return problems;
}

// The result refers to the shared table, not to the event, so it stays valid after a temporary
// event is gone.
const KindDecl& declOf(const Event& e) { return Kinds()[e.index()]; }

bool registered(std::string_view type) {
  auto it = Registered().find(type);
  return it != Registered().end() && it->second;
}

// Checks ids and enum words and stops at the first bad field; counts, milliseconds and flags are
// not looked at.
Status validate(const Event& e) {
  const KindDecl& k = declOf(e);
  // Has to come first: a registered kind has string values for its ids and enums and a vocabulary
  // for each enum. The std::get calls and the unchecked find below rely on that.
  if (!registered(k.type)) return Fail(Errorf("{} is not a registered allowlisted event", k.name));
  auto values = ValuesOf(e);
  for (size_t i = 0; i < k.fields.size(); ++i) {
    const FieldDecl& f = k.fields[i];
    if (f.diag == "id" && !OpaqueID(std::get<std::string_view>(values[i]))) {
      return Fail(Errorf("{}.{} is not an opaque id", k.name, f.name));
    }
    if (f.diag == "enum") {
      const auto& words = EnumValues().find(EnumKey(k.type, f.json))->second;
      if (std::find(words.begin(), words.end(), std::get<std::string_view>(values[i])) == words.end()) {
        return Fail(Errorf("{}.{} is outside its closed vocabulary", k.name, f.name));
      }
    }
  }
  return Ok();
}

// Does not validate: callers that need the allowlist must call validate first, as Emit does.
Result<std::string> marshal(const Event& e, Time at) {
  const KindDecl& k = declOf(e);
  auto values = ValuesOf(e);
  nlohmann::json obj = nlohmann::json::object();  // keys kept in byte order
  for (size_t i = 0; i < k.fields.size(); ++i) {
    // The visitor stores each value under its own type, so a uint64_t such as 18446744073709551615
    // is written as an exact integer and not through a double.
    std::visit([&](const auto& v) { obj[std::string(k.fields[i].json)] = v; }, values[i]);
  }
  obj["type"] = std::string(k.type);
  obj["at"] = FormatRFC3339Nano(at, 0);
  // dump throws on a string that is not valid UTF-8; the exception is turned into an error result
  // here.
  try {
    return obj.dump();
  } catch (const nlohmann::json::exception& ex) {
    return Fail(Errorf("json: {}", ex.what()));
  }
}

std::string DeviceModel() {
  static std::shared_mutex mu;
  static const std::string model;
  std::shared_lock lock(mu);
  return model;
}

}  // namespace cv::diagnostics
