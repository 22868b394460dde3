// Writing a manifest back as JSON, in the one form every copy of it shares:
// the installed copy, and the bytes its signatures are made over.

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/plugins/manifest/canonical_json.h"
#include "internal/plugins/manifest/wrap.h"
#include "internal/plugins/manifest/decode.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manifest {
namespace {

// Tells a writer what to do with an empty text or a zero: kAlways writes it, kOmit leaves the
// member out.
enum Empty { kAlways, kOmit };

// One JSON object being written; members come in the order they are put.
class Object {
 public:
  // The braces follow the life of the object: the constructor opens, the destructor closes, also
  // on an early return. Use one Object for each JSON object, and let a nested one end before the
  // outer one puts its next member. A copy would write a second closing brace.
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  ~Object() { out_ += '}'; }

  void Text(std::string_view k, std::string_view v, Empty e) {
    if (e == kOmit && v.empty()) return;
    Key(k);
    appendJSONString(out_, v);
  }
  void Int(std::string_view k, int64_t v, Empty e) {
    if (e == kOmit && v == 0) return;
    Key(k);
    out_ += std::to_string(v);
  }
  // Here absence is decided by the optional and not by the value, so a declared 0 is written as 0.
  void OptInt(std::string_view k, const std::optional<int64_t>& v) {
    if (v) Int(k, *v, kAlways);
  }
  // False is never written, so a reader has to take a missing flag as false.
  void Flag(std::string_view k, bool v) {
    if (!v) return;
    Key(k);
    out_ += "true";
  }
  // An absent list and an empty one are the same in this form. The overload for an optional list
  // below keeps them apart, and the type of the record's field picks between the two.
  void Texts(std::string_view k, const std::vector<std::string>& v) {
    if (v.empty()) return;
    Key(k);
    texts(v);
  }
  // A list written even when absent (as null).
  void Texts(std::string_view k, const std::optional<std::vector<std::string>>& v) {
    Key(k);
    if (v) {
      texts(*v);
    } else {
      out_ += "null";
    }
  }
  // A free value held as JSON text; "" and JSON null are no value, and an
  // object without members is left out like an empty map.
  Status Free(std::string_view k, std::string_view text) {
    if (text.empty()) return Ok();
    // Exceptions are switched off, so bad text comes back as a discarded value and becomes an
    // ordinary error.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return Fail(Errorf("{} is not JSON", k));
    // Only null and the object without members count as nothing here. The values [], 0, false and
    // the JSON text "" are real defaults and are written.
    if (v.is_null() || (v.is_object() && v.empty())) return Ok();
    // The key goes out only after the value has parsed and proved worth writing; earlier, a
    // skipped value would leave a key with nothing behind it.
    Key(k);
    out_ += freeJSON(v);
    return Ok();
  }
  template <class T, class F>
  Status List(std::string_view k, const std::vector<T>& items, F write) {
    if (items.empty()) return Ok();
    return list(k, items, write);
  }
  template <class T, class F>
  Status List(std::string_view k, const std::optional<std::vector<T>>& items, F write) {
    if (!items) {
      Key(k);
      out_ += "null";
      return Ok();
    }
    return list(k, *items, write);
  }
  // The callback appends directly behind the key, so it has to write exactly one complete JSON
  // value.
  template <class T, class F>
  Status Record(std::string_view k, const std::optional<T>& r, F write) {
    if (!r) return Ok();
    Key(k);
    return write(out_, *r);
  }

 private:
  // Places the comma before every member but the first, which lets callers leave members out
  // freely. Once it has run a value must follow, so the tests for empty values come before the
  // call.
  void Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    appendJSONString(out_, k);
    out_ += ':';
  }
  void texts(const std::vector<std::string>& v) {
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      appendJSONString(out_, v[i]);
    }
    out_ += ']';
  }
  // Writes the brackets even for an empty list; the callers decide whether an empty list gets
  // here. When an item fails, the array stays unclosed and the output is no longer JSON, so the
  // text has to be dropped along with the error.
  template <class T, class F>
  Status list(std::string_view k, const std::vector<T>& items, F write) {
    Key(k);
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      if (auto st = write(out_, items[i]); !st) return st;
    }
    out_ += ']';
    return Ok();
  }

  std::string& out_;
  bool first_ = true;
};

Status writeOption(std::string& out, const ManifestSettingOption& o) {
  Object j(out);
  j.Text("value", o.Value, kAlways);
  j.Text("label", o.Label, kAlways);
  return Ok();
}

Status writeCondition(std::string& out, const ManifestSettingCondition& c) {
  Object j(out);
  j.Text("key", c.Key, kAlways);
  // An absent "in" is written as null and an empty one as [], which keeps the two apart on reading
  // back.
  j.Texts("in", c.In);
  return Ok();
}

Status writeMapValue(std::string& out, const ManifestSettingMapValue& v) {
  Object j(out);
  j.Text("type", v.Type, kAlways);
  j.OptInt("min", v.Min);
  j.OptInt("max", v.Max);
  j.Int("max_len", v.MaxLen, kOmit);
  // The list is written while the return value is being computed, before j is destroyed, so it
  // still lands inside the closing brace.
  return j.List("options", v.Options, writeOption);
}

Status writeSetting(std::string& out, const ManifestSetting& s) {
  Object j(out);
  j.Text("key", s.Key, kAlways);
  // Free knows only the member name, so the key of the setting is added here to tell which of many
  // defaults is not JSON.
  if (auto st = j.Free("default_value", s.DefaultValue); !st) {
    return Fail(Errorf("setting {}: {}", Quote(s.Key), st.error().message()));
  }
  j.Text("scope", s.Scope, kOmit);
  j.Text("type", s.Type, kOmit);
  j.Text("label", s.Label, kOmit);
  j.Text("help", s.Help, kOmit);
  CV_TRY(j.List("options", s.Options, writeOption));
  CV_TRY(j.Record("show_when", s.ShowWhen, writeCondition));
  j.Text("tab", s.Tab, kOmit);
  j.Flag("required", s.Required);
  j.OptInt("min", s.Min);
  j.OptInt("max", s.Max);
  j.Int("max_len", s.MaxLen, kOmit);
  j.Text("placeholder", s.Placeholder, kOmit);
  // Calls itself for the fields of a list setting, so nested declarations take the same form as
  // top-level ones, at whatever depth the record has.
  CV_TRY(j.List("fields", s.Fields, writeSetting));
  j.Text("title_field", s.TitleField, kOmit);
  j.Int("min_items", s.MinItems, kOmit);
  j.Int("max_items", s.MaxItems, kOmit);
  j.Text("map_over", s.MapOver, kOmit);
  CV_TRY(j.Record("value", s.Value, writeMapValue));
  j.Flag("options_ask", s.OptionsAsk);
  j.Texts("depends_on", s.DependsOn);
  j.Text("guide", s.Guide, kOmit);
  j.Text("guide_url", s.GuideURL, kOmit);
  j.Flag("paste", s.Paste);
  j.Text("notice", s.Notice, kOmit);
  return Ok();
}

// Type, key and label are written even when empty; the other members disappear when they hold
// nothing. A new member needs a fixed place in this order and the same name in the decoder, or the
// record will not survive being read back.
Status writeEntry(std::string& out, const ManifestEntry& e) {
  Object j(out);
  j.Text("type", e.Type, kAlways);
  j.Text("key", e.Key, kAlways);
  j.Text("label", e.Label, kAlways);
  j.Text("icon_path", e.IconPath, kOmit);
  j.Text("icon_name", e.IconName, kOmit);
  j.Int("sort_order", e.SortOrder, kOmit);
  j.Text("parent_page_key", e.ParentPageKey, kOmit);
  j.Text("menu_group", e.MenuGroup, kOmit);
  j.Text("route", e.Route, kOmit);
  j.Text("target_action", e.TargetAction, kOmit);
  j.Text("trigger_event", e.TriggerEvent, kOmit);
  if (auto st = j.Free("config", e.Config); !st) {
    return Fail(Errorf("entry {}: {}", Quote(e.Key), st.error().message()));
  }
  j.Texts("entities", e.Entities);
  j.Texts("file_formats", e.FileFormats);
  j.Text("source", e.Source, kOmit);
  j.Texts("file_headers", e.FileHeaders);
  j.Text("view", e.View, kOmit);
  j.Text("slot", e.Slot, kOmit);
  j.Text("opens_view", e.OpensView, kOmit);
  return Ok();
}

Status writeHook(std::string& out, const ManifestHook& h) {
  Object j(out);
  j.Text("event", h.Event, kAlways);
  j.Text("action", h.Action, kAlways);
  j.Int("priority", h.Priority, kOmit);
  if (auto st = j.Free("config", h.Config); !st) {
    // A hook has no key of its own, so the error names it by its event.
    return Fail(Errorf("hook {}: {}", Quote(h.Event), st.error().message()));
  }
  return Ok();
}

Status writeLimits(std::string& out, const ManifestLimits& l) {
  Object j(out);
  j.Int("memory_mb", l.MemoryMB, kOmit);
  j.Int("storage_mb", l.StorageMB, kOmit);
  j.Int("http_body_mb", l.HTTPBodyMB, kOmit);
  j.Int("long_call_s", l.LongCallS, kOmit);
  return Ok();
}

// Serves both the manifest's own schedules and those inside the channel block, so a change here
// alters both. An interval of 0 is written out, while a jitter of 0 is left out.
Status writeSchedule(std::string& out, const ManifestSchedule& s) {
  Object j(out);
  j.Text("event", s.Event, kAlways);
  j.Int("every_s", s.EveryS, kAlways);
  j.Int("jitter_s", s.JitterS, kOmit);
  return Ok();
}

Status writeDB(std::string& out, const ManifestDB& d) {
  Object j(out);
  j.Text("migrations", d.Migrations, kAlways);
  return Ok();
}

Status writeRetention(std::string& out, const ManifestRetention& r) {
  Object j(out);
  // Written even when 0, so a retention block without a period still shows its number.
  j.Int("keep_years", r.KeepYears, kAlways);
  j.Text("reason_key", r.ReasonKey, kOmit);
  return Ok();
}

Status writeTab(std::string& out, const ManifestSettingsTab& t) {
  Object j(out);
  j.Text("id", t.ID, kAlways);
  j.Text("label", t.Label, kAlways);
  j.Text("help", t.Help, kOmit);
  // As the last member it can be returned directly; an absent condition adds nothing and counts as
  // success.
  return j.Record("show_when", t.ShowWhen, writeCondition);
}

Status writeTest(std::string& out, const ManifestSettingsTest& t) {
  Object j(out);
  j.Text("id", t.ID, kAlways);
  j.Text("label", t.Label, kAlways);
  j.Text("tab", t.Tab, kOmit);
  j.Flag("record", t.Record);
  return Ok();
}

Status writeStep(std::string& out, const ManifestSettingsSetupStep& s) {
  Object j(out);
  j.Text("title", s.Title, kAlways);
  j.Text("help", s.Help, kOmit);
  // Takes the optional overload, so a step without a field list gets "fields":null instead of
  // losing the member.
  j.Texts("fields", s.Fields);
  j.Text("test", s.Test, kOmit);
  return Ok();
}

Status writeSetup(std::string& out, const ManifestSettingsSetup& s) {
  Object j(out);
  // Three states stay distinct: no setup at all is left out by the caller, a setup without steps
  // gives {"steps":null}, and an empty list gives {"steps":[]}.
  return j.List("steps", s.Steps, writeStep);
}

Status writeInject(std::string& out, const ManifestChannelAuthInject& i) {
  Object j(out);
  j.Text("header", i.Header, kAlways);
  return Ok();
}

Status writeChannelAuth(std::string& out, const ManifestChannelAuth& a) {
  Object j(out);
  // A plain list, unlike the steps of a setup: without grants the member is missing altogether.
  j.Texts("grants", a.Grants);
  j.Text("authorize_url", a.AuthorizeURL, kOmit);
  j.Text("token_url", a.TokenURL, kOmit);
  j.Texts("scopes", a.Scopes);
  return j.Record("inject", a.Inject, writeInject);
}

Status writeChannelLimits(std::string& out, const ManifestChannelLimits& l) {
  Object j(out);
  j.Int("max_options", l.MaxOptions, kOmit);
  j.Int("max_variants", l.MaxVariants, kOmit);
  return Ok();
}

Status writeWebhookVerify(std::string& out, const ManifestChannelWebhookVerify& v) {
  Object j(out);
  j.Text("header", v.Header, kAlways);
  j.Text("alg", v.Alg, kAlways);
  j.Text("encoding", v.Encoding, kAlways);
  return Ok();
}

Status writeWebhooks(std::string& out, const ManifestChannelWebhook& w) {
  Object j(out);
  j.Texts("topics", w.Topics);
  return j.Record("verify", w.Verify, writeWebhookVerify);
}

// A map of texts in ascending byte order of its keys (std::map's own order).
Status writeTextMap(std::string& out, const std::map<std::string, std::string>& m) {
  // The keys here are the plug-in's own data and not fixed member names, and a key with an empty
  // text is still written. The fixed order matters because equal maps must give equal bytes.
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, k);
    out += ':';
    appendJSONString(out, v);
  }
  out += '}';
  return Ok();
}

Status writeChannel(std::string& out, const ManifestChannel& c) {
  Object j(out);
  j.Text("kind", c.Kind, kAlways);
  j.Text("account", c.Account, kAlways);
  j.Text("account_suffix", c.AccountSuffix, kAlways);
  CV_TRY(j.Record("auth", c.Auth, writeChannelAuth));
  // The map is not optional in the record, so emptiness is tested here and the map is wrapped, by
  // copy, just to pass through Record.
  if (!c.Capabilities.empty()) CV_TRY(j.Record("capabilities", std::optional(c.Capabilities), writeTextMap));
  CV_TRY(j.Record("limits", c.Limits, writeChannelLimits));
  j.Texts("push_fields", c.PushFields);
  j.Flag("stock_locations", c.StockLocations);
  CV_TRY(j.Record("webhooks", c.Webhooks, writeWebhooks));
  return j.List("schedules", c.Schedules, writeSchedule);
}

Status writeManifest(std::string& out, const Manifest& m) {
  Object j(out);
  // These members are written even when empty, in exactly this order. Moving one changes the
  // bytes, and with them whatever was signed over the old form. The pairs hold references into m,
  // so no text is copied.
  for (auto [k, v] : {std::pair<std::string_view, const std::string&>{"id", m.ID},
                      {"name", m.Name},
                      {"version", m.Version},
                      {"description", m.Description},
                      {"author", m.Author},
                      {"website", m.Website},
                      {"entrypoint", m.Entrypoint},
                      {"executable", m.Executable},
                      {"runtime", m.Runtime},
                      {"canonical_type", m.CanonicalType},
                      {"device_arch", m.DeviceArch},
                      {"min_pos_version", m.MinPosVersion},
                      {"signature", m.Signature},
                      {"artifact_hash", m.ArtifactHash}}) {
    j.Text(k, v, kAlways);
  }
  // Unlike the signature and artifact hash above, these two leave no trace when empty, so a
  // manifest without them has the same bytes as if the members did not exist.
  j.Text("content_digest", m.ContentDigest, kOmit);
  j.Text("content_signature", m.ContentSignature, kOmit);
  CV_TRY(j.List("entries", m.Entries, writeEntry));
  CV_TRY(j.List("settings", m.Settings, writeSetting));
  CV_TRY(j.List("hooks", m.Hooks, writeHook));
  j.Texts("permissions", m.Permissions);
  j.Texts("provides", m.Provides);
  j.Texts("markets", m.Markets);
  j.Int("wasm_abi", m.WasmABI, kOmit);
  CV_TRY(j.Record("limits", m.Limits, writeLimits));
  CV_TRY(j.List("schedules", m.Schedules, writeSchedule));
  CV_TRY(j.Record("db", m.DB, writeDB));
  CV_TRY(j.Record("retention", m.Retention, writeRetention));
  j.Texts("views_used", m.ViewsUsed);
  CV_TRY(j.List("settings_tabs", m.SettingsTabs, writeTab));
  CV_TRY(j.List("settings_tests", m.SettingsTests, writeTest));
  CV_TRY(j.Record("settings_setup", m.SettingsSetup, writeSetup));
  // The optional overload would write null for absent hosts, so the test keeps the member out in
  // that case.
  if (m.Hosts) j.Texts("hosts", m.Hosts);  // [] stays [], refused but kept as written
  j.Int("channel_contract", m.ChannelContract, kOmit);
  CV_TRY(j.Record("channel", m.Channel, writeChannel));
  return Ok();
}

}  // namespace

// Builds the whole text in one string and hands it out only on success, so a half-written form
// never reaches the caller. The final brace is added when writeManifest returns, which means the
// size measured below is that of the complete text.
Result<std::string> MarshalManifest(const Manifest& m) {
  std::string out;
  if (auto st = writeManifest(out, m); !st) return Fail(Wrap(st.error(), "marshal manifest"));
  // Escapes make the written form longer than what was read; a copy the
  // reader would refuse must not be written in place of one it accepts.
  if (out.size() > kMaxManifestBytes) {
    // A form of exactly kMaxManifestBytes still passes; one byte more is refused. A quote inside a
    // text, for example, takes two bytes once escaped.
    return Fail(Errorf("marshal manifest: the written form is larger than {} bytes", kMaxManifestBytes));
  }
  return out;
}

}  // namespace cv::plugins::manifest
