// The settings block of a manifest: the form of each declaration (first
// pass), then types, tabs, tests, setup steps and show_when cycles (second
// pass). Messages are for plug-in authors and stay in English; the first
// failing check is the answer.

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/text.h"
#include "internal/plugins/manifest/canonical_json.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/secrets/secret_key.h"

namespace cv::plugins::manifest {
namespace {

using json = nlohmann::json;
using Group = std::map<std::string, const ManifestSetting*, std::less<>>;

constexpr size_t kText = 128, kOptValue = 64, kMaxOptions = 32, kMaxIn = 32, kMaxDepends = 8;
constexpr int64_t kMaxLen = 4096, kMaxItems = 20;
constexpr size_t kMaxSettings = 64, kMaxTabs = 8, kMaxTests = 4, kMaxSteps = 8, kMaxStepFields = 64, kMaxFields = 12;
constexpr size_t kMaxGuideURL = 512;
constexpr const char* kIDPattern = "^[a-z][a-z0-9_]{0,31}$";
constexpr double kTwo53 = 9007199254740992.0;

Status refuse(std::string_view subject, std::string_view msg) {
  return Fail(Error(fmt::format("{}: {}", subject, msg)));
}

bool typeIn(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

bool textLike(std::string_view type) { return type.empty() || type == "text"; }
bool credentialNamed(std::string_view key) { return secrets::IsSecretSettingKey(key); }

Group indexGroup(const std::vector<ManifestSetting>& decls) {
  Group g;
  for (const auto& d : decls) g[d.Key] = &d;  // a later twin stands
  return g;
}

bool visibleSibling(const Group& g, std::string_view self, std::string_view name) {
  auto it = g.find(name);
  if (it == g.end() || name == self) return false;
  const auto& t = it->second->Type;
  return t != "secret" && !credentialNamed(name) && t != "list" && t != "map";
}

// The default as JSON; nullopt when none was declared (absent or null).
std::optional<json> declaredDefault(const ManifestSetting& s) {
  if (s.DefaultValue.empty()) return std::nullopt;
  json v = json::parse(s.DefaultValue, nullptr, false);
  if (v.is_discarded() || v.is_null()) return std::nullopt;
  return v;
}

bool jsonInteger(const json& v, int64_t& out) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(kTwo53)) return false;
    int64_t n = v.get<int64_t>();
    if (n > static_cast<int64_t>(kTwo53) || n < -static_cast<int64_t>(kTwo53)) return false;
    out = n;
    return true;
  }
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > kTwo53) return false;
  out = static_cast<int64_t>(d);
  return true;
}

// "" when the value fits the scalar type.
std::string scalarValueShape(std::string_view type, std::optional<int64_t> min, std::optional<int64_t> max,
                             const json& v) {
  if (type == "bool") return v.is_boolean() ? "" : "must be true or false";
  int64_t n = 0;
  if (!jsonInteger(v, n)) return "must be an integer";
  if (min && n < *min) return fmt::format("is below min {}", *min);
  if (max && n > *max) return fmt::format("is above max {}", *max);
  return "";
}

std::string mapValueShape(const ManifestSettingMapValue& vd, const json& v) {
  if (vd.Type == "text" || vd.Type == "choice") {
    if (!v.is_string()) return "must be a string";
    const auto& s = v.get_ref<const std::string&>();
    if (vd.Type == "text") {
      return vd.MaxLen > 0 && static_cast<int64_t>(s.size()) > vd.MaxLen
                 ? fmt::format("is longer than max_len {}", vd.MaxLen)
                 : "";
    }
    for (const auto& o : vd.Options) {
      if (o.Value == s) return "";
    }
    return "is not one of its options";
  }
  return scalarValueShape(vd.Type, vd.Min, vd.Max, v);
}

Status validateSettingOptions(std::string_view subject, const std::vector<ManifestSettingOption>& opts) {
  std::set<std::string_view> seen;
  for (const auto& o : opts) {
    if (o.Value.empty() || o.Value.size() > kOptValue || o.Label.empty() || o.Label.size() > kText) {
      return refuse(subject, fmt::format("option {} needs a value of 1..{} bytes and a label of 1..{} bytes",
                                         Quote(o.Value), kOptValue, kText));
    }
    if (!seen.insert(o.Value).second) return refuse(subject, fmt::format("duplicate option value {}", Quote(o.Value)));
  }
  return Ok();
}

Status validateShowWhen(std::string_view subject, std::string_view self, const ManifestSettingCondition& c,
                        const Group& g) {
  if (!visibleSibling(g, self, c.Key)) {
    return refuse(subject, fmt::format("show_when.key {} must name another declared, non-secret setting", Quote(c.Key)));
  }
  const auto& in = c.In ? *c.In : std::vector<std::string>{};
  if (in.empty() || in.size() > kMaxIn) return refuse(subject, fmt::format("show_when.in needs 1..{} values", kMaxIn));
  for (const auto& v : in) {
    if (v.empty() || v.size() > kOptValue || v.find(',') != std::string::npos) {
      return refuse(subject,
                    fmt::format("show_when.in value {} must be 1..{} bytes with no comma", Quote(v), kOptValue));
    }
  }
  return Ok();
}

Status validateSettingDecl(std::string_view subject, const ManifestSetting& s, const Group& g) {
  if (s.Label.size() > kText || s.Help.size() > kText) {
    return refuse(subject, fmt::format("label/help longer than {} bytes", kText));
  }
  if (credentialNamed(s.Key) && !typeIn(s.Type, {"", "text", "secret", "endpoint"})) {
    return refuse(subject, fmt::format("a credential-named key cannot be type {}", Quote(s.Type)));
  }
  if (!s.Options.empty() && s.Type != "choice") {
    return refuse(subject, fmt::format("options are only allowed on type {}", Quote("choice")));
  }
  if (s.Type == "choice") {
    size_t lo = s.OptionsAsk ? 0 : 1;
    if (s.Options.size() < lo || s.Options.size() > kMaxOptions) {
      return refuse(subject, fmt::format("a choice needs {}..{} options, has {}", lo, kMaxOptions, s.Options.size()));
    }
    CV_TRY(validateSettingOptions(subject, s.Options));
    if (auto d = declaredDefault(s)) {
      if (s.OptionsAsk) {
        if (!d->is_string() || d->get_ref<const std::string&>().size() > kOptValue ||
            d->get_ref<const std::string&>().find(',') != std::string::npos) {
          return refuse(subject, fmt::format("default_value {} must be a string of at most {} bytes with no comma",
                                             plain(*d), kOptValue));
        }
      } else {
        bool ok = d->is_string() && d->get_ref<const std::string&>().empty();
        for (const auto& o : s.Options) ok = ok || (d->is_string() && d->get_ref<const std::string&>() == o.Value);
        if (!ok) return refuse(subject, fmt::format("default_value {} is not one of its options", plain(*d)));
      }
    }
  }
  if (s.ShowWhen) CV_TRY(validateShowWhen(subject, s.Key, *s.ShowWhen, g));
  return Ok();
}

Status validateSettingBounds(std::string_view subject, std::string_view type, std::optional<int64_t> min,
                             std::optional<int64_t> max, int64_t maxLen, bool textlike) {
  if ((min || max) && !typeIn(type, {"number", "percent", "money"})) {
    return refuse(subject, fmt::format("min/max are only allowed on type {}|{}|{}", "number", "percent", "money"));
  }
  if (min && max && *max < *min) return refuse(subject, fmt::format("min {} is greater than max {}", *min, *max));
  if (maxLen != 0) {
    if (!textlike) return refuse(subject, "max_len is only allowed on a text setting");
    if (maxLen < 1 || maxLen > kMaxLen) return refuse(subject, fmt::format("max_len must be 1..{}, is {}", kMaxLen, maxLen));
  }
  return Ok();
}

Status validateSettingDefaultShape(std::string_view subject, const ManifestSetting& s, bool recordField) {
  auto d = declaredDefault(s);
  if (!d) return Ok();
  const std::string& t = s.Type;
  auto tooLong = [&](const json& v) {
    return s.MaxLen > 0 && v.is_string() && static_cast<int64_t>(v.get_ref<const std::string&>().size()) > s.MaxLen;
  };
  if (t == "map") {
    if (!d->is_object()) return refuse(subject, "default_value must be a JSON object");
    if (s.Value) {
      for (const auto& [k, v] : d->items()) {
        if (auto msg = mapValueShape(*s.Value, v); !msg.empty()) {
          return refuse(subject, fmt::format("default_value[{}] {}", Quote(k), msg));
        }
      }
    }
  } else if (t == "list") {
    return refuse(subject, "a list cannot declare a default_value");
  } else if (t == "text" || (recordField && (t.empty() || t == "secret"))) {
    if (!d->is_string()) return refuse(subject, fmt::format("default_value {} must be a string", plain(*d)));
    if (tooLong(*d)) return refuse(subject, fmt::format("default_value is longer than max_len {}", s.MaxLen));
  } else if (t.empty() || t == "secret") {
    if (tooLong(*d)) return refuse(subject, fmt::format("default_value is longer than max_len {}", s.MaxLen));
  } else if (t == "endpoint") {
    if (recordField && !(d->is_string() && (d->get_ref<const std::string&>().empty() ||
                                            ValidEndpointURL(d->get_ref<const std::string&>())))) {
      return refuse(subject, fmt::format("default_value {} must be an http(s) URL string", plain(*d)));
    }
  } else if (typeIn(t, {"bool", "number", "percent", "money"})) {
    if (auto msg = scalarValueShape(t, s.Min, s.Max, *d); !msg.empty()) {
      return refuse(subject, "default_value " + msg);
    }
  }
  return Ok();
}

// Cycles among show_when conditions, a tab's condition counting as an edge of
// every setting placed in it.
Status validateShowWhenAcyclic(std::string_view subject, const std::vector<ManifestSetting>& decls,
                               const std::vector<ManifestSettingsTab>& tabs) {
  std::map<std::string, std::string, std::less<>> tabKey;
  for (const auto& t : tabs) {
    if (t.ShowWhen) tabKey[t.ID] = t.ShowWhen->Key;
  }
  std::map<std::string, std::vector<std::string>, std::less<>> edges;
  std::vector<std::string> order;
  for (const auto& d : decls) {
    auto [it, fresh] = edges.try_emplace(d.Key);
    if (fresh) order.push_back(d.Key);
    if (d.ShowWhen) it->second.push_back(d.ShowWhen->Key);
    if (auto tk = tabKey.find(d.Tab); !d.Tab.empty() && tk != tabKey.end()) it->second.push_back(tk->second);
  }
  enum State { kNew, kOnPath, kDone };
  std::map<std::string, State, std::less<>> state;
  std::vector<std::string> path, cycle;
  auto visit = [&](auto& self, const std::string& k) -> bool {
    state[k] = kOnPath;
    path.push_back(k);
    for (const auto& e : edges[k]) {
      if (!edges.contains(e)) continue;
      State st = state[e];
      if (st == kDone) continue;
      if (st == kOnPath) {
        auto from = std::find(path.begin(), path.end(), e);
        cycle.assign(from, path.end());
        cycle.push_back(e);
        return true;
      }
      if (self(self, e)) return true;
    }
    path.pop_back();
    state[k] = kDone;
    return false;
  };
  for (const auto& k : order) {
    if (state[k] == kNew && visit(visit, k)) {
      return refuse(subject, fmt::format("show_when cycle {}", fmt::join(cycle, " → ")));
    }
  }
  return Ok();
}

bool validGuideURL(std::string_view u) {
  if (u.size() > kMaxGuideURL || TrimUnicodeSpace(u) != u) return false;
  auto parsed = boost::urls::parse_uri(u);
  if (!parsed) return false;
  return EqualFoldASCII(parsed->scheme(), "https") && parsed->has_authority() && !parsed->encoded_host().empty() &&
         !parsed->has_userinfo();
}

Status validateSettingV2Decl(std::string_view subject, const ManifestSetting& s, const Group& g,
                             const std::set<std::string, std::less<>>& tabIDs, bool recordField);

Status validateListSetting(std::string_view subject, const ManifestSetting& s) {
  if (s.Fields.empty() || s.Fields.size() > kMaxFields) {
    return refuse(subject, fmt::format("a list needs 1..{} fields, has {}", kMaxFields, s.Fields.size()));
  }
  std::set<std::string_view> seen;
  for (const auto& f : s.Fields) {
    if (f.Key.empty()) return refuse(subject, "a field needs a key");
    if (!seen.insert(f.Key).second) return refuse(subject, fmt::format("duplicate field key {}", Quote(f.Key)));
  }
  Group g = indexGroup(s.Fields);
  for (const auto& f : s.Fields) {
    std::string fs = fmt::format("{} field {}", subject, Quote(f.Key));
    bool known = f.Type.empty();
    for (auto t : SettingTypes()) known = known || t == f.Type;
    if (!known) {
      return Fail(Error(
          fmt::format("{} has invalid type {} (allowed: {})", fs, Quote(f.Type), fmt::join(SettingTypes(), "|"))));
    }
    if (f.Type == "list" || f.Type == "map") {
      return refuse(fs, fmt::format("a record field cannot be type {}", Quote(f.Type)));
    }
    CV_TRY(validateSettingDecl(fs, f, g));
    CV_TRY(validateSettingV2Decl(fs, f, g, {}, true));
  }
  auto title = g.find(s.TitleField);
  if (title == g.end() || !typeIn(title->second->Type, {"", "text", "choice"}) || credentialNamed(s.TitleField)) {
    return refuse(subject,
                  fmt::format("title_field {} must name a non-secret text or choice field", Quote(s.TitleField)));
  }
  if (s.MaxItems < 1 || s.MaxItems > kMaxItems) {
    return refuse(subject, fmt::format("max_items must be 1..{}, is {}", kMaxItems, s.MaxItems));
  }
  if (s.MinItems < 0 || s.MinItems > s.MaxItems) {
    return refuse(subject, fmt::format("min_items must be 0..max_items ({}), is {}", s.MaxItems, s.MinItems));
  }
  return validateShowWhenAcyclic(subject, s.Fields, {});
}

Status validateMapValue(std::string_view mapSubject, const ManifestSettingMapValue& v) {
  std::string subject = std::string(mapSubject) + " value";
  if (!typeIn(v.Type, {"text", "number", "percent", "money", "bool", "choice"})) {
    return refuse(subject, fmt::format("type {} must be one of text|number|percent|money|bool|choice", Quote(v.Type)));
  }
  CV_TRY(validateSettingBounds(subject, v.Type, v.Min, v.Max, v.MaxLen, v.Type == "text"));
  if (v.Type == "choice") {
    if (v.Options.empty() || v.Options.size() > kMaxOptions) {
      return refuse(subject, fmt::format("a choice needs 1..{} options, has {}", kMaxOptions, v.Options.size()));
    }
    return validateSettingOptions(subject, v.Options);
  }
  if (!v.Options.empty()) return refuse(subject, fmt::format("options are only allowed on type {}", Quote("choice")));
  return Ok();
}

Status validateSettingV2Decl(std::string_view subject, const ManifestSetting& s, const Group& g,
                             const std::set<std::string, std::less<>>& tabIDs, bool recordField) {
  const std::string& t = s.Type;
  if (s.Placeholder.size() > kText || s.Guide.size() > kText || s.Notice.size() > kText) {
    return refuse(subject, fmt::format("placeholder/guide/notice longer than {} bytes", kText));
  }
  if (!s.Tab.empty()) {
    if (recordField) return refuse(subject, "a record field cannot name a tab");
    if (!tabIDs.contains(s.Tab)) {
      return refuse(subject, fmt::format("tab {} is not a declared settings_tabs id", Quote(s.Tab)));
    }
  }
  CV_TRY(validateSettingBounds(subject, t, s.Min, s.Max, s.MaxLen, textLike(t)));
  if (s.Required && typeIn(t, {"bool", "list", "map"})) {
    return refuse(subject, fmt::format("required is not allowed on type {}", Quote(t)));
  }
  if (!s.Placeholder.empty() && typeIn(t, {"choice", "bool", "list", "map"})) {
    return refuse(subject, fmt::format("placeholder is not allowed on type {}", Quote(t)));
  }
  if (s.Paste && !typeIn(t, {"", "text", "secret"})) {
    return refuse(subject, fmt::format("paste is only allowed on a text or {} setting", Quote("secret")));
  }
  if (t != "list" && (!s.Fields.empty() || !s.TitleField.empty() || s.MinItems != 0 || s.MaxItems != 0)) {
    return refuse(subject, fmt::format("fields/title_field/min_items/max_items are only allowed on type {}", Quote("list")));
  }
  if (t != "map" && (!s.MapOver.empty() || s.Value)) {
    return refuse(subject, fmt::format("map_over/value are only allowed on type {}", Quote("map")));
  }
  if (t != "choice" && (s.OptionsAsk || !s.DependsOn.empty())) {
    return refuse(subject, fmt::format("options_ask/depends_on are only allowed on type {}", Quote("choice")));
  }
  if (!s.DependsOn.empty()) {
    if (!s.OptionsAsk) return refuse(subject, "depends_on needs options_ask");
    if (s.DependsOn.size() > kMaxDepends) {
      return refuse(subject, fmt::format("depends_on names {} settings, at most {}", s.DependsOn.size(), kMaxDepends));
    }
    std::set<std::string_view> seen;
    for (const auto& k : s.DependsOn) {
      if (!visibleSibling(g, s.Key, k) || !seen.insert(k).second) {
        return refuse(subject,
                      fmt::format("depends_on {} must name another declared, non-secret setting, once", Quote(k)));
      }
    }
  }
  if (!s.GuideURL.empty() && !validGuideURL(s.GuideURL)) {
    return refuse(subject, fmt::format("guide_url must be an https:// URL with a host and no userinfo, at most {} bytes",
                                       kMaxGuideURL));
  }
  CV_TRY(validateSettingDefaultShape(subject, s, recordField));
  if (t == "list") return validateListSetting(subject, s);
  if (t == "map") {
    if (!typeIn(s.MapOver, {"tax_codes", "payment_methods"})) {
      return refuse(subject, fmt::format("map_over {} must be one of tax_codes|payment_methods", Quote(s.MapOver)));
    }
    if (!s.Value) return refuse(subject, "a map needs a value");
    return validateMapValue(subject, *s.Value);
  }
  return Ok();
}

std::string settingSubject(const ManifestSetting& s) { return "manifest setting " + Quote(s.Key); }

Status checkID(std::string_view subject, const std::string& id, std::set<std::string, std::less<>>& seen) {
  static const RE2 pattern(kIDPattern);
  if (!RE2::FullMatch(id, pattern)) return refuse(subject, fmt::format("id {} must match {}", Quote(id), kIDPattern));
  if (!seen.insert(id).second) return refuse(subject, fmt::format("duplicate id {}", Quote(id)));
  return Ok();
}

}  // namespace

const ManifestSetting* Manifest::SettingDecl(std::string_view key) const {
  for (const auto& s : Settings) {
    if (s.Key == key) return &s;
  }
  return nullptr;
}

bool AskedChoiceValueOK(std::string_view v) {
  if (v.empty() || v.size() > kOptValue || !ValidUTF8(v) || v.find(',') != std::string_view::npos) return false;
  if (TrimUnicodeSpace(v) != v) return false;
  for (size_t i = 0; i < v.size();) {
    char32_t r = DecodeRune(v, i);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
  }
  return true;
}

std::string SettingValueShape(const ManifestSetting& d, std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (d.Type == "map") {
    if (!v.is_object()) return "must be a JSON object";
    for (const auto& [k, member] : v.items()) {
      if (auto msg = d.Value ? mapValueShape(*d.Value, member) : ""; !msg.empty()) return Quote(k) + " " + msg;
    }
    return "";
  }
  if (d.Type != "list") return "";
  if (!v.is_array()) return "must be a JSON list";
  if (static_cast<int64_t>(v.size()) < d.MinItems || static_cast<int64_t>(v.size()) > d.MaxItems) {
    return fmt::format("needs {}..{} rows, has {}", d.MinItems, d.MaxItems, v.size());
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_object()) return fmt::format("row {} must be a JSON object", i + 1);
    for (const auto& [k, member] : v[i].items()) {
      const ManifestSetting* f = nullptr;
      for (const auto& field : d.Fields) f = field.Key == k ? &field : f;
      if (!f) return fmt::format("row {}: {} is not a field of this list", i + 1, Quote(k));
      std::string msg;
      if (typeIn(f->Type, {"bool", "number", "percent", "money"})) {
        msg = scalarValueShape(f->Type, f->Min, f->Max, member);
      } else if (!member.is_string()) {
        msg = "must be a string";
      } else if (f->Type == "choice" && !f->OptionsAsk) {
        msg = "is not one of its options";
        for (const auto& o : f->Options) msg = o.Value == member.get_ref<const std::string&>() ? "" : msg;
      }
      if (!msg.empty()) return fmt::format("row {}: {} {}", i + 1, Quote(k), msg);
    }
  }
  return "";
}

Status validateSettingForm(const Manifest& m) {
  Group g = indexGroup(m.Settings);
  for (const auto& s : m.Settings) CV_TRY(validateSettingDecl(settingSubject(s), s, g));
  return Ok();
}

Status validateSettingsV2(const Manifest& m) {
  if (m.Settings.size() > kMaxSettings) {
    return Fail(Errorf("manifest declares {} settings, at most {} are allowed", m.Settings.size(), kMaxSettings));
  }
  Group g = indexGroup(m.Settings);
  if (m.SettingsTabs.size() > kMaxTabs) {
    return Fail(Errorf("manifest declares {} settings_tabs, at most {} are allowed", m.SettingsTabs.size(), kMaxTabs));
  }
  std::set<std::string, std::less<>> tabIDs;
  for (size_t i = 0; i < m.SettingsTabs.size(); ++i) {
    const auto& t = m.SettingsTabs[i];
    std::string subject = fmt::format("manifest settings_tabs[{}]", i);
    CV_TRY(checkID(subject, t.ID, tabIDs));
    if (t.Label.empty() || t.Label.size() > kText || t.Help.size() > kText) {
      return refuse(subject, fmt::format("needs a label of 1..{} bytes and a help of at most {} bytes", kText, kText));
    }
    if (t.ShowWhen) CV_TRY(validateShowWhen(subject, "", *t.ShowWhen, g));
  }
  for (const auto& s : m.Settings) CV_TRY(validateSettingV2Decl(settingSubject(s), s, g, tabIDs, false));
  CV_TRY(validateShowWhenAcyclic("manifest settings", m.Settings, m.SettingsTabs));

  if (m.SettingsTests.size() > kMaxTests) {
    return Fail(Errorf("manifest declares {} settings_tests, at most {} are allowed", m.SettingsTests.size(), kMaxTests));
  }
  bool hasList = false;
  for (const auto& s : m.Settings) hasList = hasList || s.Type == "list";
  std::set<std::string, std::less<>> testIDs, recordTests;
  for (size_t i = 0; i < m.SettingsTests.size(); ++i) {
    const auto& t = m.SettingsTests[i];
    std::string subject = fmt::format("manifest settings_tests[{}]", i);
    CV_TRY(checkID(subject, t.ID, testIDs));
    if (t.Label.empty() || t.Label.size() > kText) return refuse(subject, fmt::format("needs a label of 1..{} bytes", kText));
    if (!t.Tab.empty() && !tabIDs.contains(t.Tab)) {
      return refuse(subject, fmt::format("tab {} is not a declared settings_tabs id", Quote(t.Tab)));
    }
    if (t.Record) {
      if (!t.Tab.empty()) return refuse(subject, "a record test cannot also name a tab");
      if (!hasList) return refuse(subject, fmt::format("a record test needs a {} setting", Quote("list")));
      recordTests.insert(t.ID);
    }
  }
  if (!m.SettingsSetup) return Ok();
  const auto& steps = m.SettingsSetup->Steps ? *m.SettingsSetup->Steps : std::vector<ManifestSettingsSetupStep>{};
  if (steps.empty() || steps.size() > kMaxSteps) {
    return Fail(Errorf("manifest settings_setup: needs 1..{} steps, has {}", kMaxSteps, steps.size()));
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    std::string subject = fmt::format("manifest settings_setup.steps[{}]", i);
    if (st.Title.empty() || st.Title.size() > kText || st.Help.size() > kText) {
      return refuse(subject, fmt::format("needs a title of 1..{} bytes and a help of at most {} bytes", kText, kText));
    }
    const auto& fields = st.Fields ? *st.Fields : std::vector<std::string>{};
    if (fields.empty() || fields.size() > kMaxStepFields) {
      return refuse(subject, fmt::format("needs 1..{} fields, has {}", kMaxStepFields, fields.size()));
    }
    std::set<std::string_view> seen;
    for (const auto& f : fields) {
      if (!g.contains(f)) return refuse(subject, fmt::format("field {} is not a declared top-level setting", Quote(f)));
      if (!seen.insert(f).second) return refuse(subject, fmt::format("duplicate field {}", Quote(f)));
    }
    if (!st.Test.empty() && (!testIDs.contains(st.Test) || recordTests.contains(st.Test))) {
      return refuse(subject, fmt::format("test {} must name a declared, non-record settings_tests id", Quote(st.Test)));
    }
  }
  return Ok();
}

}  // namespace cv::plugins::manifest
