/*
 * Handles choice options that a plug-in supplies when asked: settingsAskValues gathers the values
 * to ask with, decodeSettingsOptionsAnswer checks the answer, SettingsOptionsCache keeps it for a
 * while and mergeChoiceOptions joins it with the declared options. The cache is shared and locked
 * by one mutex. A caller reads generation before asking and hands it to putIfGeneration
 * afterwards, so an answer overtaken by dropPlugin is not kept.
 */
#include "internal/pages/pluginsettings/settings_options.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/l10n/translate.h"
#include "internal/pages/pluginsettings/settings_save.h"
#include "internal/plugins/manifest/canonical_json.h"

namespace cv::pages::pluginsettings {
namespace {

// The answer and label limits count bytes, not characters. The entry limit holds for each plug-in
// separately.
constexpr size_t kMaxAnswer = 16384, kMaxOptions = 32, kMaxLabel = 128, kMaxEntries = 64;
constexpr auto kLifetime = std::chrono::minutes(10);

// Refuses control characters, both the ASCII ones and 0x7F to 0x9F. Validity is checked first so
// that the loop decodes well-formed text only; DecodeRune moves i forward. An empty label passes,
// as the decoder fills it in later.
bool labelOK(std::string_view s) {
  if (s.size() > kMaxLabel || !ValidUTF8(s)) return false;
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
  }
  return true;
}

}  // namespace

// One bad option refuses the whole answer, so no partial list is returned. A null answer, an empty
// object and null options are not errors and give an empty list.
Result<std::vector<AskedOption>> decodeSettingsOptionsAnswer(std::string_view answer) {
  // Checked before parsing, so an oversized answer costs no parsing work.
  if (answer.size() > kMaxAnswer) return Fail(Errorf("answer is {} bytes, over {}", answer.size(), kMaxAnswer));
  nlohmann::json j;
  try {
    // Only white space may follow the value.
    j = nlohmann::json::parse(answer);
  } catch (const nlohmann::json::parse_error& e) {
    std::string_view what = e.what();
    if (e.id == 101 && what.find("end of input") != std::string_view::npos) {
      return Fail(Error("trailing data after the answer"));
    }
    return Fail(Errorf("answer is not a JSON object: {}", e.what()));
  }
  if (j.is_null()) return std::vector<AskedOption>{};
  if (!j.is_object()) return Fail(Error("answer is not a JSON object: not an object"));
  for (const auto& [k, v] : j.items()) {
    if (k != "options") return Fail(Errorf("answer is not a JSON object: unknown member {}", Quote(k)));
  }
  if (!j.contains("options") || j["options"].is_null()) return std::vector<AskedOption>{};
  const auto& list = j["options"];
  if (!list.is_array()) return Fail(Error("answer is not a JSON object: options is not a list"));
  if (list.size() > kMaxOptions) return Fail(Errorf("{} options, over {}", list.size(), kMaxOptions));
  std::vector<AskedOption> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& o = list[i];
    bool shape = o.is_object();
    if (shape) {
      // A missing member passes and is read as empty text below. One that is not text must stop
      // here, because value() with a string default would throw on it.
      for (const auto& [k, v] : o.items()) shape = shape && (k == "value" || k == "label") && v.is_string();
    }
    if (!shape) return Fail(Errorf("option {}: not an object of text members value and label", i));
    AskedOption opt{o.value("value", ""), o.value("label", "")};
    if (!plugins::manifest::AskedChoiceValueOK(opt.Value)) return Fail(Errorf("option {}: value is not allowed", i));
    for (const auto& seen : out) {
      if (seen.Value == opt.Value) return Fail(Errorf("option {}: duplicate value", i));
    }
    if (!labelOK(opt.Label)) return Fail(Errorf("option {}: label is not allowed", i));
    // The value stands in for a missing label, so later code can show each label as it is.
    if (opt.Label.empty()) opt.Label = opt.Value;
    out.push_back(std::move(opt));
  }
  return out;
}

std::string settingsOptionsCacheKey(std::string_view version, std::string_view key, const Values& values) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : values) j[k] = v;  // std::map: sorted
  // The zero bytes keep the parts apart, so version "1" with key "2x" differs from "12" with "x".
  // Since the values are sorted, equal maps give equal hashes, and invalid UTF-8 is replaced
  // instead of throwing.
  return std::string(version) + '\0' + std::string(key) + '\0' +
         SHA256Hex(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Takes no lock itself; get and putIfGeneration call it while holding mu_. An entry exactly ten
// minutes old is already expired.
bool SettingsOptionsCache::expired(const Entry& e) const { return now_() >= e.at + kLifetime; }

std::optional<std::vector<AskedOption>> SettingsOptionsCache::get(const std::string& plugin, const std::string& key) {
  std::lock_guard lock(mu_);
  auto p = entries_.find(plugin);
  if (p == entries_.end()) return std::nullopt;
  auto it = p->second.find(key);
  if (it == p->second.end()) return std::nullopt;
  if (expired(it->second)) {
    p->second.erase(it);
    return std::nullopt;
  }
  return it->second.opts;
}

// A plug-in that was never dropped has generation 0.
uint64_t SettingsOptionsCache::generation(const std::string& plugin) {
  std::lock_guard lock(mu_);
  auto it = generations_.find(plugin);
  return it == generations_.end() ? 0 : it->second;
}

bool SettingsOptionsCache::putIfGeneration(const std::string& plugin, uint64_t gen, const std::string& key,
                                           std::vector<AskedOption> opts) {
  std::lock_guard lock(mu_);
  auto g = generations_.find(plugin);
  // If generation gave 0 and dropPlugin ran while the plug-in was being asked, the counter is now
  // 1 and the late answer is turned away.
  if ((g == generations_.end() ? 0 : g->second) != gen) return false;
  auto& m = entries_[plugin];
  // Expired entries go first, so a live one is evicted only when the limit is reached by live
  // entries alone. Replacing an existing key needs no room and evicts nothing.
  std::erase_if(m, [&](const auto& kv) { return expired(kv.second); });
  if (!m.contains(key) && m.size() >= kMaxEntries) {
    auto oldest = std::min_element(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    m.erase(oldest);
  }
  m[key] = Entry{std::move(opts), now_()};
  return true;
}

void SettingsOptionsCache::dropPlugin(const std::string& plugin) {
  std::lock_guard lock(mu_);
  entries_.erase(plugin);
  // The counter outlives the entries: erasing it as well would bring it back to 0 and let an old
  // answer in again.
  ++generations_[plugin];
}

SettingsOptionsCache& sharedOptionsCache() {
  // A function-local static is built once, on first use, even when threads race for it.
  static SettingsOptionsCache cache;
  return cache;
}

std::vector<ChoiceRow> mergeChoiceOptions(const Decl& d, std::string_view current, const std::vector<AskedOption>& asked,
                                          std::string_view locale) {
  std::vector<ChoiceRow> out;
  auto offered = [&](std::string_view v) {
    for (const auto& a : asked) {
      if (a.Value == v) return true;
    }
    return false;
  };
  auto declared = [&](std::string_view v) {
    for (const auto& o : d.Options) {
      if (o.Value == v) return true;
    }
    return false;
  };
  if (current.empty()) {
    out.push_back({"", l10n::T(locale, "plugins.settings.secret_empty").str(), true});
  } else if (!offered(current) && !declared(current)) {
    // The saved value stays selectable though nobody offers it. With current "x", asked a and
    // declared a and b, the rows are x, a, b.
    out.push_back({std::string(current), std::string(current), true, !d.OptionsAsk, d.OptionsAsk});
  }
  for (const auto& a : asked) out.push_back({a.Value, a.Label, a.Value == current, false, true});
  for (const auto& o : d.Options) {
    // Where a value is both asked and declared, the asked row with its label stands. Declared
    // labels go through translation, asked ones are shown as received.
    if (!offered(o.Value)) out.push_back({o.Value, l10n::T(locale, o.Label).str(), o.Value == current});
  }
  return out;
}

std::string askedOptionsMessage(const Decl& d, std::string_view current, const std::vector<AskedOption>& asked,
                                bool failed) {
  if (failed) return "failed";
  // With no asked options the declared ones still give a choice, so only a list left wholly empty
  // gets a message.
  if (asked.empty()) return d.Options.empty() ? "empty" : "";
  if (current.empty()) return "";
  for (const auto& a : asked) {
    if (a.Value == current) return "";
  }
  for (const auto& o : d.Options) {
    if (o.Value == current) return "";
  }
  return "saved_missing";
}

// Keys keep their first position and repeats are dropped: DependsOn a, b with a condition on a
// gives "a,b".
std::string askOnKeys(const Decl& d) {
  std::vector<std::string> keys;
  auto add = [&](const std::string& k) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  };
  for (const auto& k : d.DependsOn) add(k);
  if (d.ShowWhen) add(d.ShowWhen->Key);
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ",") + k;
  return out;
}

Values settingsAskValues(const Manifest& m, const PostedForm& form, const Values& stored, int decimals,
                         std::string_view locale) {
  Values out;
  for (const auto& d : m.Settings) {
    // Secrets are left out whether posted or stored, and so are lists and maps.
    if (settingIsSecret(&m, d.Key) || d.Type == "list" || d.Type == "map") continue;
    const std::string* posted = firstValue(form, std::string(kValueField) + d.Key);
    if (d.Type == "bool") {
      if (auto b = submittedBool(form, d.Key); b.present) {
        out[d.Key] = b.value ? "true" : "false";
        continue;
      }
    } else if (d.Type == "number" || d.Type == "percent" || d.Type == "money") {
      if (posted) {
        auto r = validateNumberField(d, TrimSpace(*posted), decimals, locale);
        // Numbers go out in stored units, so money typed as "12,5" with two decimals becomes
        // "1250". A blank or refused entry leaves the key out and does not fall back to the stored
        // value, which would differ from what the form shows.
        if (!r.error && r.json != "null") out[d.Key] = r.json;
        continue;
      }
    } else if (posted) {
      out[d.Key] = std::string(TrimSpace(*posted));
      continue;
    }
    // Reached only when the form did not carry the field.
    if (auto it = stored.find(d.Key); it != stored.end()) out[d.Key] = it->second;
  }
  return out;
}

}  // namespace cv::pages::pluginsettings
