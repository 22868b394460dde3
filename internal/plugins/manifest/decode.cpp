// Reading "manifest.json" into the record: keys match without regard to
// letter case (the last of differently-cased twins wins), unknown members are
// ignored, a value of the wrong JSON type makes the manifest unreadable and
// only the first JSON value is read.

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/plugins/manifest/canonical_json.h"
#include "internal/plugins/manifest/decode.h"
#include "internal/plugins/manifest/wrap.h"

namespace cv::plugins::manifest {
namespace {

using json = nlohmann::json;

// Builds the document with keys matched as the reader matches them: of two
// members of a record whose keys differ only in letter case, the later one
// stays. The free values ("config", "default_value") are the plug-in's own
// maps, whose keys are kept exactly as written. (A map of the members in
// document order would cost quadratic time on a large object.)
class Builder : public nlohmann::json_sax<json> {
 public:
  // The finished document, null until the first value is placed. Open frames hold pointers into
  // it, so it must not be moved or replaced while parsing is under way.
  json root;

  // The scalar events all end in put, which stores the value and returns true. Returning false
  // from any event makes sax_parse stop and report failure.
  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  // JSON text has no binary values, so this event is not expected; returning false would end the
  // parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  // The parser reports a key only inside an open object, so there is always a frame on the stack
  // here. The key is remembered until its value arrives.
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // Inside a free value no folding takes place, so "Size" and "size" both survive. An exact
    // repeat is overwritten later in place.
    if (f.free) {
      f.key = std::move(k);
      return true;
    }
    std::string folded = ToLowerASCII(k);
    // For {"ID":"a","id":"b"} the second key finds "ID" under the folded "id" and erases it, so
    // only "id":"b" remains. An exact repeat needs no erasing, because place assigns over the same
    // slot. No open frame can point into the erased value, as it was complete before this key was
    // read.
    if (auto it = f.folded.find(folded); it != f.folded.end() && it->second != k) f.value->erase(it->second);
    f.folded[folded] = k;
    f.key = std::move(k);
    return true;
  }
  // Ends the parse quietly instead of throwing; DecodeManifest then sees false from sax_parse and
  // returns its own error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    // Points at the open container inside root. It stays valid because the parent gains no further
    // element until this frame is closed: a push_back on a parent array could otherwise move its
    // items.
    json* value;
    // The member whose value comes next; stays empty in an array frame.
    std::string key;
    // Maps each folded key to the spelling currently held in the object, which is the one to erase
    // when a twin appears.
    std::unordered_map<std::string, std::string> folded;
    bool free = false;  // inside a free value
  };
  // Places v where the document is; returns false only on a builder fault.
  json* place(json v) {
    // With no container open, the value is the document itself.
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    // Creates the member or finds the one with the same spelling. The assignment then replaces the
    // old value, so the last of two identical keys wins.
    json& slot = (*f.value)[f.key];
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    bool free = false;
    if (!stack_.empty()) {
      const Frame& parent = stack_.back();
      // An array has no member names, so this is empty there, and its children can only be free by
      // inheriting that from the array.
      std::string member = parent.value->is_object() ? ToLowerASCII(parent.key) : "";
      // Freedom passes down to everything nested below. The two names are matched at any depth and
      // in any letter case, so "Config" on an entry or a hook opens a free value as well.
      free = parent.free || member == "config" || member == "default_value";
    }
    // The container goes into the tree before its frame is pushed, so the frame points at the
    // stored one and not at the local v. Children are then added directly where they belong.
    json* at = place(std::move(v));
    stack_.push_back(Frame{at, {}, {}, free});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Frame> stack_;
};

// 64 containers within each other are accepted and the 65th is refused. The limit also bounds the
// recursion of readSetting, which calls itself for nested fields.
constexpr int kMaxDepth = 64;

// The members of obj, one per key folded to lower case; later twins win.
class Obj {
 public:
  // Requires j to be an object, as it.key() throws on an array; callers check that first. The map
  // holds pointers into j, so j must outlive this Obj. The text in where is the type name shown in
  // error messages.
  Obj(const json& j, std::string where) : where_(std::move(where)) {
    // The builder left one member per folded key.
    for (auto it = j.begin(); it != j.end(); ++it) members_[ToLowerASCII(it.key())] = &it.value();
  }
  // The member, or nullptr when absent or JSON null (null leaves the field as it is).
  const json* get(std::string_view key) const {
    // The key must be given in lower case, since the map holds folded names. It is copied into a
    // string because this map can't be searched by string_view.
    auto it = members_.find(std::string(key));
    return it == members_.end() || it->second->is_null() ? nullptr : it->second;
  }
  const std::string& where() const { return where_; }

 private:
  std::string where_;
  std::unordered_map<std::string, const json*> members_;
};

// With {"id":5} this gives "cannot read number into Manifest.id of type string".
Error typeError(const std::string& where, std::string_view key, std::string_view want, const json& got) {
  return Errorf("cannot read {} into {}.{} of type {}", got.type_name(), where, key, want);
}

// An absent or null member is no error and leaves out untouched, so a default set in the record
// survives. The other readers of single values follow the same rule.
Status str(const Obj& o, std::string_view key, std::string& out) {
  const json* v = o.get(key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(typeError(o.where(), key, "string", *v));
  out = v->get<std::string>();
  return Ok();
}

// The parser stores 5 as unsigned and -5 as signed, hence two branches. 9223372036854775807 is the
// largest value accepted; one more no longer fits and is refused. 3.0 is refused too, because a
// number written with a fraction or exponent is a float to the parser.
Status integer(const Obj& o, std::string_view key, int64_t& out) {
  const json* v = o.get(key);
  if (!v) return Ok();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return Ok();
  }
  return Fail(typeError(o.where(), key, "int64", *v));
}

// Looks for the member first, so that an explicit 0 yields a set value and an absent one leaves
// out empty.
Status optInteger(const Obj& o, std::string_view key, std::optional<int64_t>& out) {
  if (!o.get(key)) return Ok();
  int64_t n = 0;
  if (auto st = integer(o, key, n); !st) return st;
  out = n;
  return Ok();
}

Status flag(const Obj& o, std::string_view key, bool& out) {
  const json* v = o.get(key);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(typeError(o.where(), key, "bool", *v));
  out = v->get<bool>();
  return Ok();
}

// Replaces the whole list. A null item becomes an empty string and isn't dropped, so the other
// items keep their positions. A failure can leave out partly filled, which does no harm, as
// DecodeManifest then returns an error instead of the record.
Status strList(const Obj& o, std::string_view key, std::vector<std::string>& out) {
  const json* v = o.get(key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(typeError(o.where(), key, "[]string", *v));
  out.clear();
  for (const auto& item : *v) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return Fail(typeError(o.where(), key, "string", item));
    out.push_back(item.get<std::string>());
  }
  return Ok();
}

Status freeObject(const Obj& o, std::string_view key, std::string& out) {
  const json* v = o.get(key);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(typeError(o.where(), key, "map[string]any", *v));
  // Kept in the written form, so a manifest read back from its written copy
  // holds the same text; an object without members is no object at all.
  out = v->empty() ? "" : freeJSON(*v);
  return Ok();
}

// Reads an array of objects, each through readOne. A null item gives a default T, just as {} does,
// so [null, {}] yields two default elements. Any other item is a type error reported under the
// name of the list.
template <class T, class F>
Status list(const Obj& o, std::string_view key, std::vector<T>& out, F readOne) {
  const json* v = o.get(key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(typeError(o.where(), key, "array", *v));
  out.clear();
  for (const auto& item : *v) {
    T t{};
    if (!item.is_null()) {
      if (!item.is_object()) return Fail(typeError(o.where(), key, "object", item));
      if (auto st = readOne(item, t); !st) return st;
    }
    out.push_back(std::move(t));
  }
  return Ok();
}

// A list that may be absent: absent and null leave it so, [] is an empty list.
Status optStrList(const Obj& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
  // The presence check has to come first: strList returns success for an absent member too, and
  // out would then wrongly become an empty list.
  if (!o.get(key)) return Ok();
  std::vector<std::string> v;
  if (auto st = strList(o, key, v); !st) return st;
  out = std::move(v);
  return Ok();
}

// The same for a list of objects. The list is built aside and moved in once every item has been
// read, so a failure leaves out as it was.
template <class T, class F>
Status optList(const Obj& o, std::string_view key, std::optional<std::vector<T>>& out, F readOne) {
  if (!o.get(key)) return Ok();
  std::vector<T> v;
  if (auto st = list(o, key, v, readOne); !st) return st;
  out = std::move(v);
  return Ok();
}

// Absent or null leaves out unset, while {} sets it to a default T. That difference matters to
// rules that ask whether a block was declared at all, such as the channel block.
template <class T, class F>
Status record(const Obj& o, std::string_view key, std::optional<T>& out, F readOne) {
  const json* v = o.get(key);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(typeError(o.where(), key, "object", *v));
  T t{};
  if (auto st = readOne(*v, t); !st) return st;
  out = std::move(t);
  return Ok();
}

Status readOption(const json& j, ManifestSettingOption& s) {
  Obj o(j, "ManifestSettingOption");
  CV_TRY(str(o, "value", s.Value));
  CV_TRY(str(o, "label", s.Label));
  return Ok();
}

// In keeps apart a condition without a list and one with an empty list.
Status readCondition(const json& j, ManifestSettingCondition& c) {
  Obj o(j, "ManifestSettingCondition");
  CV_TRY(str(o, "key", c.Key));
  CV_TRY(optStrList(o, "in", c.In));
  return Ok();
}

Status readMapValue(const json& j, ManifestSettingMapValue& m) {
  Obj o(j, "ManifestSettingMapValue");
  CV_TRY(str(o, "type", m.Type));
  CV_TRY(optInteger(o, "min", m.Min));
  CV_TRY(optInteger(o, "max", m.Max));
  CV_TRY(integer(o, "max_len", m.MaxLen));
  CV_TRY(list(o, "options", m.Options, readOption));
  return Ok();
}

Status readSetting(const json& j, ManifestSetting& s) {
  Obj o(j, "ManifestSetting");
  CV_TRY(str(o, "key", s.Key));
  // Any JSON type is allowed here, so the value is kept as JSON text instead of being read into a
  // typed field. A null counts as absent.
  if (const json* v = o.get("default_value")) s.DefaultValue = freeJSON(*v);
  CV_TRY(str(o, "scope", s.Scope));
  CV_TRY(str(o, "type", s.Type));
  CV_TRY(str(o, "label", s.Label));
  CV_TRY(str(o, "help", s.Help));
  CV_TRY(list(o, "options", s.Options, readOption));
  CV_TRY(record(o, "show_when", s.ShowWhen, readCondition));
  CV_TRY(str(o, "tab", s.Tab));
  CV_TRY(flag(o, "required", s.Required));
  CV_TRY(optInteger(o, "min", s.Min));
  CV_TRY(optInteger(o, "max", s.Max));
  CV_TRY(integer(o, "max_len", s.MaxLen));
  CV_TRY(str(o, "placeholder", s.Placeholder));
  // Settings can hold settings, so this calls the function it stands in. Each level adds an array
  // and an object, and the depth check made before parsing keeps that finite.
  CV_TRY(list(o, "fields", s.Fields, readSetting));
  CV_TRY(str(o, "title_field", s.TitleField));
  CV_TRY(integer(o, "min_items", s.MinItems));
  CV_TRY(integer(o, "max_items", s.MaxItems));
  CV_TRY(str(o, "map_over", s.MapOver));
  CV_TRY(record(o, "value", s.Value, readMapValue));
  CV_TRY(flag(o, "options_ask", s.OptionsAsk));
  CV_TRY(strList(o, "depends_on", s.DependsOn));
  CV_TRY(str(o, "guide", s.Guide));
  CV_TRY(str(o, "guide_url", s.GuideURL));
  CV_TRY(flag(o, "paste", s.Paste));
  CV_TRY(str(o, "notice", s.Notice));
  return Ok();
}

Status readEntry(const json& j, ManifestEntry& e) {
  Obj o(j, "ManifestEntry");
  CV_TRY(str(o, "type", e.Type));
  CV_TRY(str(o, "key", e.Key));
  CV_TRY(str(o, "label", e.Label));
  CV_TRY(str(o, "icon_path", e.IconPath));
  CV_TRY(str(o, "icon_name", e.IconName));
  CV_TRY(integer(o, "sort_order", e.SortOrder));
  CV_TRY(str(o, "parent_page_key", e.ParentPageKey));
  CV_TRY(str(o, "menu_group", e.MenuGroup));
  CV_TRY(str(o, "route", e.Route));
  CV_TRY(str(o, "target_action", e.TargetAction));
  CV_TRY(str(o, "trigger_event", e.TriggerEvent));
  // Stored as text with its keys spelled as the plug-in wrote them, because Builder treats this
  // member as free.
  CV_TRY(freeObject(o, "config", e.Config));
  CV_TRY(strList(o, "entities", e.Entities));
  CV_TRY(strList(o, "file_formats", e.FileFormats));
  CV_TRY(str(o, "source", e.Source));
  CV_TRY(strList(o, "file_headers", e.FileHeaders));
  CV_TRY(str(o, "view", e.View));
  CV_TRY(str(o, "slot", e.Slot));
  CV_TRY(str(o, "opens_view", e.OpensView));
  return Ok();
}

Status readHook(const json& j, ManifestHook& h) {
  Obj o(j, "ManifestHook");
  CV_TRY(str(o, "event", h.Event));
  CV_TRY(str(o, "action", h.Action));
  CV_TRY(integer(o, "priority", h.Priority));
  CV_TRY(freeObject(o, "config", h.Config));
  return Ok();
}

Status readTab(const json& j, ManifestSettingsTab& t) {
  Obj o(j, "ManifestSettingsTab");
  CV_TRY(str(o, "id", t.ID));
  CV_TRY(str(o, "label", t.Label));
  CV_TRY(str(o, "help", t.Help));
  CV_TRY(record(o, "show_when", t.ShowWhen, readCondition));
  return Ok();
}

Status readTest(const json& j, ManifestSettingsTest& t) {
  Obj o(j, "ManifestSettingsTest");
  CV_TRY(str(o, "id", t.ID));
  CV_TRY(str(o, "label", t.Label));
  CV_TRY(str(o, "tab", t.Tab));
  CV_TRY(flag(o, "record", t.Record));
  return Ok();
}

Status readStep(const json& j, ManifestSettingsSetupStep& s) {
  Obj o(j, "ManifestSettingsSetupStep");
  CV_TRY(str(o, "title", s.Title));
  CV_TRY(str(o, "help", s.Help));
  CV_TRY(optStrList(o, "fields", s.Fields));
  CV_TRY(str(o, "test", s.Test));
  return Ok();
}

Status readSetup(const json& j, ManifestSettingsSetup& s) {
  Obj o(j, "ManifestSettingsSetup");
  return optList(o, "steps", s.Steps, readStep);
}

Status readLimits(const json& j, ManifestLimits& l) {
  Obj o(j, "ManifestLimits");
  CV_TRY(integer(o, "memory_mb", l.MemoryMB));
  CV_TRY(integer(o, "storage_mb", l.StorageMB));
  CV_TRY(integer(o, "http_body_mb", l.HTTPBodyMB));
  CV_TRY(integer(o, "long_call_s", l.LongCallS));
  return Ok();
}

Status readSchedule(const json& j, ManifestSchedule& s) {
  Obj o(j, "ManifestSchedule");
  CV_TRY(str(o, "event", s.Event));
  CV_TRY(integer(o, "every_s", s.EveryS));
  CV_TRY(integer(o, "jitter_s", s.JitterS));
  return Ok();
}

Status readDB(const json& j, ManifestDB& d) {
  Obj o(j, "ManifestDB");
  return str(o, "migrations", d.Migrations);
}

Status readRetention(const json& j, ManifestRetention& r) {
  Obj o(j, "ManifestRetention");
  CV_TRY(integer(o, "keep_years", r.KeepYears));
  CV_TRY(str(o, "reason_key", r.ReasonKey));
  return Ok();
}

Status readInject(const json& j, ManifestChannelAuthInject& i) {
  Obj o(j, "ManifestChannelAuthInject");
  return str(o, "header", i.Header);
}

Status readChannelAuth(const json& j, ManifestChannelAuth& a) {
  Obj o(j, "ManifestChannelAuth");
  CV_TRY(strList(o, "grants", a.Grants));
  CV_TRY(str(o, "authorize_url", a.AuthorizeURL));
  CV_TRY(str(o, "token_url", a.TokenURL));
  CV_TRY(strList(o, "scopes", a.Scopes));
  return record(o, "inject", a.Inject, readInject);
}

Status readChannelLimits(const json& j, ManifestChannelLimits& l) {
  Obj o(j, "ManifestChannelLimits");
  CV_TRY(integer(o, "max_options", l.MaxOptions));
  return integer(o, "max_variants", l.MaxVariants);
}

Status readWebhookVerify(const json& j, ManifestChannelWebhookVerify& v) {
  Obj o(j, "ManifestChannelWebhookVerify");
  CV_TRY(str(o, "header", v.Header));
  CV_TRY(str(o, "alg", v.Alg));
  return str(o, "encoding", v.Encoding);
}

Status readWebhooks(const json& j, ManifestChannelWebhook& w) {
  Obj o(j, "ManifestChannelWebhook");
  CV_TRY(strList(o, "topics", w.Topics));
  return record(o, "verify", w.Verify, readWebhookVerify);
}

Status readChannel(const json& j, ManifestChannel& c) {
  Obj o(j, "ManifestChannel");
  CV_TRY(str(o, "kind", c.Kind));
  CV_TRY(str(o, "account", c.Account));
  CV_TRY(str(o, "account_suffix", c.AccountSuffix));
  CV_TRY(record(o, "auth", c.Auth, readChannelAuth));
  // The names here are data, so they are read from the object directly and keep their letter case,
  // unlike the fixed member names that go through Obj. The block isn't a free value, though: of
  // "Items" and "items" Builder has kept only the later one.
  if (const json* caps = o.get("capabilities")) {
    if (!caps->is_object()) return Fail(typeError(o.where(), "capabilities", "map[string]string", *caps));
    c.Capabilities.clear();
    for (auto it = caps->begin(); it != caps->end(); ++it) {
      if (it->is_null()) {
        // A null direction keeps the capability listed, with an empty direction, so the entry
        // isn't lost on reading.
        c.Capabilities[it.key()] = "";
        continue;
      }
      if (!it->is_string()) return Fail(typeError(o.where(), "capabilities", "string", *it));
      c.Capabilities[it.key()] = it->get<std::string>();
    }
  }
  CV_TRY(record(o, "limits", c.Limits, readChannelLimits));
  CV_TRY(strList(o, "push_fields", c.PushFields));
  CV_TRY(flag(o, "stock_locations", c.StockLocations));
  CV_TRY(record(o, "webhooks", c.Webhooks, readWebhooks));
  return list(o, "schedules", c.Schedules, readSchedule);
}

// Nothing is required here: {} gives a default Manifest, and whether the fields make sense is left
// to the rules. A member is ignored unless a line below asks for it, so a new field needs its own
// line.
Status readManifest(const json& j, Manifest& m) {
  Obj o(j, "Manifest");
  CV_TRY(str(o, "id", m.ID));
  CV_TRY(str(o, "name", m.Name));
  CV_TRY(str(o, "version", m.Version));
  CV_TRY(str(o, "description", m.Description));
  CV_TRY(str(o, "author", m.Author));
  CV_TRY(str(o, "website", m.Website));
  CV_TRY(str(o, "entrypoint", m.Entrypoint));
  CV_TRY(str(o, "executable", m.Executable));
  CV_TRY(str(o, "runtime", m.Runtime));
  CV_TRY(str(o, "canonical_type", m.CanonicalType));
  CV_TRY(str(o, "device_arch", m.DeviceArch));
  CV_TRY(str(o, "min_pos_version", m.MinPosVersion));
  CV_TRY(str(o, "signature", m.Signature));
  CV_TRY(str(o, "artifact_hash", m.ArtifactHash));
  CV_TRY(str(o, "content_digest", m.ContentDigest));
  CV_TRY(str(o, "content_signature", m.ContentSignature));
  CV_TRY(list(o, "entries", m.Entries, readEntry));
  CV_TRY(list(o, "settings", m.Settings, readSetting));
  CV_TRY(list(o, "hooks", m.Hooks, readHook));
  CV_TRY(strList(o, "permissions", m.Permissions));
  CV_TRY(strList(o, "provides", m.Provides));
  CV_TRY(strList(o, "markets", m.Markets));
  CV_TRY(integer(o, "wasm_abi", m.WasmABI));
  CV_TRY(record(o, "limits", m.Limits, readLimits));
  CV_TRY(list(o, "schedules", m.Schedules, readSchedule));
  CV_TRY(record(o, "db", m.DB, readDB));
  CV_TRY(record(o, "retention", m.Retention, readRetention));
  CV_TRY(strList(o, "views_used", m.ViewsUsed));
  CV_TRY(list(o, "settings_tabs", m.SettingsTabs, readTab));
  CV_TRY(list(o, "settings_tests", m.SettingsTests, readTest));
  CV_TRY(record(o, "settings_setup", m.SettingsSetup, readSetup));
  // Optional, so a manifest that says nothing about hosts can be told from one that lists none.
  CV_TRY(optStrList(o, "hosts", m.Hosts));
  CV_TRY(integer(o, "channel_contract", m.ChannelContract));
  CV_TRY(record(o, "channel", m.Channel, readChannel));
  return Ok();
}

// The length of the first JSON value of text (after leading white space),
// checking nesting depth on the way; 0 when it is not an object or array
// (the decoder then reports the problem).
Result<size_t> firstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // On 0 the caller parses the whole text. A bare value such as 5 therefore gets no tolerance for
  // trailing text, unlike an object or array.
  if (i >= text.size() || (text[i] != '{' && text[i] != '[')) return size_t{0};
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return Fail(Error("too deeply nested"));
    } else if (c == '}' || c == ']') {
      // For {"id":"a"} followed by more text the depth returns to 0 at index 9, so the result is
      // 10 and the rest is never parsed. The kind of bracket isn't compared: {] also ends here,
      // and the parser then refuses it.
      if (--depth == 0) return i + 1;
    }
  }
  // The value was never closed; the parser gets the whole text and reports it as invalid.
  return text.size();
}

}  // namespace

Result<Manifest> DecodeManifest(std::string_view text) {
  // Comes before any scanning, so an oversized text costs nothing. A text of exactly 1048576 bytes
  // is still read.
  if (text.size() > kMaxManifestBytes) return Fail(Error("parse manifest json: too large"));
  // Checks the depth before the parser builds anything, so a deeply nested text never becomes a
  // tree.
  auto end = firstValueEnd(text);
  if (!end) return Fail(Wrap(end.error(), "parse manifest json"));
  std::string_view first = *end ? text.substr(0, *end) : text;
  Builder b;
  if (!json::sax_parse(first.begin(), first.end(), &b)) return Fail(Error("parse manifest json: invalid JSON"));
  const json& j = b.root;
  Manifest m;
  // The text null is accepted and yields a manifest with every field at its default, the same as
  // {}.
  if (j.is_null()) return m;
  if (!j.is_object()) return Fail(Errorf("parse manifest json: cannot read {} into Manifest", j.type_name()));
  // The readers copy what they need into m; the pointers they use into b.root are gone by the time
  // the function returns.
  if (auto st = readManifest(j, m); !st) return Fail(Wrap(st.error(), "parse manifest json"));
  return m;
}

}  // namespace cv::plugins::manifest
