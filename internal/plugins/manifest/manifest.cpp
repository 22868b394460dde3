/*
 * Turns manifest text into a checked Manifest and offers the shared vocabulary and helpers around
 * it. ParseManifest reads a bounded amount from a stream and passes it to ParseManifestText, which
 * decodes it, checks the identity and paths, fills in a default runtime and then runs the rule
 * functions, returning the first failure. The Effective methods apply defaults and caps on request
 * and leave the declared values as they were. entryConfigJSON merges an entry's own members with
 * its free-form config into one JSON text.
 */
#include "internal/plugins/manifest/manifest.h"

#include "internal/plugins/manifest/install_refusal.h"


#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/plugins/manifest/decode.h"

namespace cv::plugins::manifest {
namespace {

constexpr size_t kMaxIDLen = 128;
constexpr size_t kMaxVersionLen = 64;

// The array size must equal the number of names: a larger size would leave empty names at the end,
// and IsCoreEventNamespace would then match an empty segment.
constexpr std::array<std::string_view, 38> kCoreNamespaces = {
    "agent",   "basket",      "catalog",        "charge",   "cloud",    "cloudsync", "customer", "device",
    "eod",     "erp",         "export",         "fiscal",   "fiscaldevice", "fiscalregister", "hardware",
    "import",  "inventory",   "kitchen",        "loyalty",  "orders",   "payment",   "payments", "plugin",
    "plugins", "receipt",     "reconcile",      "report",   "reports",  "sale",      "sales",    "shift",
    "shifts",  "stock",       "sync",           "system",   "tax",      "till",      "ui"};

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || IsDigit(c); }
bool alnum(char c) { return lowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

std::string join(const std::vector<std::string_view>& items) {
  std::string out;
  for (auto s : items) {
    if (!out.empty()) out += '|';
    out += s;
  }
  return out;
}

// An empty path passes, since whether the field is required is decided in ParseManifestText.
Status entrypointInside(std::string_view field, std::string_view path) {
  if (path.empty() || RelativePathInside(path)) return Ok();
  return Fail(Errorf("manifest {} {} must be a relative path inside the plugin", field, Quote(path)));
}

}  // namespace

bool IsCoreEventNamespace(std::string_view segment) {
  for (auto ns : kCoreNamespaces) {
    if (ns == segment) return true;
  }
  return false;
}

// The order here is the order in which the "allowed" part of the error message lists the types.
const std::vector<std::string_view>& EntryTypes() {
  static const std::vector<std::string_view> types = {
      "page",    "button",         "popup",         "payment",          "device",           "integration",
      "report",  "pricing",        "tax",           "import",           "export",           "hardware",
      "background_job", "scheduler", "receipt_template", "customer_facing", "auth",         "notification",
      "delivery", "theme",         "language",      "layout",           "channel"};
  return types;
}

// Built from EntryTypes, so a type added there is accepted here too. The transparent comparison
// allows lookups by string_view.
const std::set<std::string, std::less<>>& EntryTypeSet() {
  static const std::set<std::string, std::less<>> set(EntryTypes().begin(), EntryTypes().end());
  return set;
}

const std::vector<std::string_view>& SettingTypes() {
  static const std::vector<std::string_view> types = {"secret", "endpoint", "choice", "text",  "bool",
                                                       "number", "percent",  "money",  "list", "map"};
  return types;
}

// Windows reserves its device names whatever the extension and drops a trailing dot, so such names
// don't work as folders. The stem ends at the first dot: "COM1.shop" gives "com1" and is caught,
// while "com10" has five characters and passes.
bool windowsUnsafe(std::string_view name) {
  if (!name.empty() && name.back() == '.') return true;
  std::string lower = ToLowerASCII(name);
  std::string_view stem = lower;
  if (auto dot = stem.find('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && IsDigit(stem[3]);
}

// The id becomes a folder name and the start of an event name, hence both the character rules and
// the namespace rule. The emptiness test must stay ahead of id[0], and the loop can only turn
// shape to false.
Status ValidatePluginID(std::string_view id) {
  bool shape = !id.empty() && id.size() <= kMaxIDLen && lowerAlnum(id[0]);
  for (char c : id) {
    if (!(lowerAlnum(c) || c == '.' || c == '_' || c == '-')) shape = false;
  }
  if (!shape || id.find("..") != std::string_view::npos || windowsUnsafe(id)) {
    return Fail(Errorf(
        "invalid plugin id {} (lower-case letters, digits, '.', '_' and '-' only, starting with a letter or "
        "digit, at most {} characters)",
        Quote(id), kMaxIDLen));
  }
  // Without a dot, find returns npos and substr yields the whole id. So "sale" and "sale.extra"
  // are refused, while "shop.sale" and "sale-extra" pass this check.
  std::string_view first = id.substr(0, id.find('.'));
  if (IsCoreEventNamespace(first)) {
    return Fail(Errorf(
        "invalid plugin id {}: {} is a core event namespace (sale, fiscal, ui, payment, tax, catalog, …) — a "
        "plugin id cannot start with one",
        Quote(id), Quote(first)));
  }
  return Ok();
}

// Looser than the id rule: capitals and '+' are allowed and no namespace applies, so "1.0.0+RC1"
// passes, but "1..0" fails because the version also names a folder.
Status ValidatePluginVersion(std::string_view version) {
  bool shape = !version.empty() && version.size() <= kMaxVersionLen && alnum(version[0]);
  for (char c : version) {
    if (!(alnum(c) || c == '.' || c == '+' || c == '_' || c == '-')) shape = false;
  }
  if (!shape || version.find("..") != std::string_view::npos || windowsUnsafe(version)) {
    return Fail(Errorf("invalid plugin version {}", Quote(version)));
  }
  return Ok();
}

// Warns once per plug-in id for the life of the process, as manifests may be parsed again and
// again.
void warnDefaultRuntimeOnce(std::string_view id) {
  static std::mutex mu;
  static std::unordered_set<std::string> warned;
  {
    // The inner block releases the lock before the log call, so that a slow logger doesn't hold up
    // other threads.
    std::lock_guard lock(mu);
    if (!warned.emplace(id).second) return;
  }
  logging::L().Warnf("plugin {}: manifest declares no runtime — defaulting to {} (the sandbox); declare it explicitly",
                     id, Quote("wasm"));
}

// Judges the text alone and never looks at the disk, so links aren't followed. Any ".." is
// refused, even in "a/../b", which would stay inside.
bool RelativePathInside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // Windows takes a backslash as a separator, which the split on '/' would miss, and a NUL byte
  // would cut the path short in C calls.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // a drive letter
  // Counts real segments, so that "./" or ".", which name the folder itself, are refused.
  int depth = 0;
  for (auto seg : Split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return false;
    ++depth;
  }
  return depth > 0;
}

int64_t Manifest::EffectiveWasmABI() const { return WasmABI == 0 ? 2 : WasmABI; }

// Only the exact names "android" and "ios" get the lower caps; any other platform text, even an
// empty one, gets the larger ones.
ManifestLimits Manifest::EffectiveLimits(std::string_view platform) const {
  bool mobile = platform == "android" || platform == "ios";
  // Zero or a negative number counts as undeclared and gives the default; the rest is cut to the
  // cap. A declared memory of 200 becomes 128 on a mobile platform and stays 200 elsewhere. For
  // long calls default and cap are both 300, so a manifest can only shorten them.
  auto eff = [](int64_t declared, int64_t def, int64_t cap) {
    if (declared <= 0) return def;
    return declared > cap ? cap : declared;
  };
  ManifestLimits l = Limits.value_or(ManifestLimits{});
  return ManifestLimits{
      .MemoryMB = eff(l.MemoryMB, 64, mobile ? 128 : 256),
      .StorageMB = eff(l.StorageMB, 50, mobile ? 512 : 2048),
      .HTTPBodyMB = eff(l.HTTPBodyMB, 8, mobile ? 32 : 64),
      .LongCallS = eff(l.LongCallS, 300, 300),
  };
}

// With duplicate keys the first setting wins, and both methods below rely on that to agree about a
// key. The pointer leads into m.Settings and lasts only as long as that vector is unchanged.
static const ManifestSetting* firstSetting(const Manifest& m, std::string_view key) {
  for (const auto& s : m.Settings) {
    if (s.Key == key) return &s;
  }
  return nullptr;
}

bool Manifest::SettingDeclaredEndpoint(std::string_view key) const {
  const auto* s = firstSetting(*this, key);
  return s && s->Type == "endpoint";
}

bool Manifest::SettingDeclaredSecret(std::string_view key) const {
  const auto* s = firstSetting(*this, key);
  return s && s->Type == "secret";
}

std::string EffectiveSummary(const Manifest& m, std::string_view platform) {
  ManifestLimits l = m.EffectiveLimits(platform);
  return fmt::format("runtime={} abi={} memory_mb={} storage_mb={} http_body_mb={} long_call_s={}", m.Runtime,
                     m.EffectiveWasmABI(), l.MemoryMB, l.StorageMB, l.HTTPBodyMB, l.LongCallS);
}

Result<Manifest> ParseManifestText(std::string_view text) {
  auto decoded = DecodeManifest(text);
  if (!decoded) return decoded;
  Manifest m = std::move(*decoded);
  if (m.ID.empty()) return Fail(Error("manifest missing required field: id"));
  if (m.Name.empty()) return Fail(Error("manifest missing required field: name"));
  if (m.Version.empty()) return Fail(Error("manifest missing required field: version"));
  if (auto st = ValidatePluginID(m.ID); !st) return Fail(st.error());
  if (auto st = ValidatePluginVersion(m.Version); !st) return Fail(st.error());
  // An undeclared runtime isn't "none", so it needs an entrypoint too.
  if (m.Entrypoint.empty() && m.Runtime != "none") return Fail(Error("manifest missing required field: entrypoint"));
  // Both become file paths under the plug-in folder when it is installed and run.
  if (auto st = entrypointInside("entrypoint", m.Entrypoint); !st) return Fail(st.error());
  if (auto st = entrypointInside("executable", m.Executable); !st) return Fail(st.error());
  // Filled in before the rule functions run, so that they see the runtime that will apply.
  if (m.Runtime.empty()) {
    m.Runtime = "wasm";
    warnDefaultRuntimeOnce(m.ID);
  }
  const auto& types = EntryTypeSet();
  for (const auto& e : m.Entries) {
    if (!types.contains(e.Type)) {
      return Fail(Errorf("manifest entry {} has invalid type {} (allowed: {})", Quote(e.Key), Quote(e.Type),
                         join(EntryTypes())));
    }
  }
  // A settings block the rules refuse says so, for the person installing.
  auto settings = [](const Error& e) {
    return e.WithDetail(InstallRefusal{InstallRefusal::Kind::kSettings, e.message(), ""});
  };
  for (const auto& s : m.Settings) {
    // A setting without a type isn't refused by this loop.
    if (s.Type.empty()) continue;
    bool known = false;
    for (auto t : SettingTypes()) known = known || t == s.Type;
    if (!known) {
      return Fail(settings(Errorf("manifest setting {} has invalid type {} (allowed: {})", Quote(s.Key),
                                  Quote(s.Type), join(SettingTypes()))));
    }
  }
  // The order decides which reason is shown, as the first failure returns. Failures here carry the
  // settings detail; those of the second group are returned as they are.
  for (auto* check : {&validateSettingForm, &validateSettingsV2, &validateSettingDefaults,
                      &validateSettingBoundPermissions}) {
    if (auto st = (*check)(m); !st) return Fail(settings(st.error()));
  }
  for (auto* check : {&validateValidationPermissions, &validatePermissions, &validateProvidesAndMarkets,
                      &validateABI3Fields, &validateChannelFields}) {
    if (auto st = (*check)(m); !st) return Fail(st.error());
  }
  return m;
}

Result<Manifest> ParseManifest(std::istream& in) {
  // Read at most one byte past the size limit: the decoder refuses larger input.
  std::string text(kMaxManifestBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts off the zero bytes that a shorter input leaves at the end, which would otherwise reach
  // the decoder as part of the text.
  text.resize(static_cast<size_t>(in.gcount()));
  return ParseManifestText(text);
}

// Starts from the entry's config and lets the declared members overwrite keys of the same name. An
// empty string means there is nothing to store.
std::string entryConfigJSON(const ManifestEntry& e) {
  nlohmann::json cfg = nlohmann::json::object();
  // With exceptions off, a failed parse gives a discarded value. That isn't an object, so the next
  // line replaces it with an empty one, as it does for an array or a number.
  if (!e.Config.empty()) cfg = nlohmann::json::parse(e.Config, nullptr, false);
  if (!cfg.is_object()) cfg = nlohmann::json::object();
  if (cfg.empty() && e.Entities.empty() && e.FileFormats.empty() && e.Source.empty() && e.FileHeaders.empty() &&
      e.View.empty() && e.Slot.empty() && e.OpensView.empty()) {
    return "";
  }
  // This key, "source" and "file_headers" are erased before they are set, so a value in the
  // free-form config can't stand in for the declared member. The other keys keep the config's
  // value when their member is empty. A config holding nothing but "source", with no members set,
  // therefore ends as "{}" and not as an empty string.
  cfg.erase("opens_view");
  if (!e.OpensView.empty()) cfg["opens_view"] = e.OpensView;
  if (!e.Entities.empty()) cfg["entities"] = e.Entities;
  if (!e.FileFormats.empty()) cfg["file_formats"] = e.FileFormats;
  cfg.erase("source");
  if (!e.Source.empty()) cfg["source"] = e.Source;
  cfg.erase("file_headers");
  if (auto headers = trimmedFileHeaders(e.FileHeaders); !headers.empty()) cfg["file_headers"] = headers;
  if (!e.View.empty()) cfg["view"] = e.View;
  if (!e.Slot.empty()) cfg["content_slot"] = e.Slot;
  // Invalid UTF-8 is replaced, because dump would throw on it by default.
  return cfg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cv::plugins::manifest
