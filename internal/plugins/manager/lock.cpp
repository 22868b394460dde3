/*
 * Parses and checks the compiled-in list of pinned plug-in releases and answers questions from it.
 * JSON text goes through decode, which only builds the structures, and then through ParseLock,
 * which enforces the rules on each entry. The lookups parse the compiled text again on each call
 * and treat a list that fails its checks as empty. Module approval runs from bundledCode through
 * Verify to verifyWith, which compares id, version, path and digest and answers false on any
 * doubt.
 */
#include "internal/plugins/manager/lock.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manager {
namespace {

// The release packaging writes the digests of the pinned packages; with
// pinning off (the standard build) only their form is checked.
constexpr std::string_view kCompiledLock = R"({
  "_comment": "Pinned built-in plug-in releases. Digests are those of the published release packages.",
  "schema": 1,
  "plugins": [
    {"id": "com.corvane.payment-stripe", "version": "1.5.0", "repo": "corvane/cv-plugin-payment-stripe",
     "release_tag": "v1.5.0", "bundle_name": "com.corvane.payment-stripe_1.5.0_wasm32.tar.gz",
     "bundle_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
     "manifest_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
     "wasm_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
     "wasm_path": "bin/plugin.wasm"},
    {"id": "com.corvane.payment-sumup", "version": "1.5.1", "repo": "corvane/cv-plugin-payment-sumup",
     "release_tag": "v1.5.1", "bundle_name": "com.corvane.payment-sumup_1.5.1_wasm32.tar.gz",
     "bundle_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
     "manifest_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
     "wasm_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
     "wasm_path": "bin/plugin.wasm",
     "files": {"locales/de.json": "0000000000000000000000000000000000000000000000000000000000000000",
               "locales/en.json": "0000000000000000000000000000000000000000000000000000000000000000",
               "locales/tr.json": "0000000000000000000000000000000000000000000000000000000000000000"}},
    {"id": "com.corvane.tax-uk", "version": "1.3.1", "repo": "corvane/cv-plugin-tax-uk",
     "release_tag": "v1.3.1", "bundle_name": "com.corvane.tax-uk_1.3.1_wasm32.tar.gz",
     "bundle_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
     "manifest_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
     "wasm_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
     "wasm_path": "bin/plugin.wasm",
     "files": {"content/index.html": "0000000000000000000000000000000000000000000000000000000000000000",
               "locales/en-GB.json": "0000000000000000000000000000000000000000000000000000000000000000",
               "locales/en.json": "0000000000000000000000000000000000000000000000000000000000000000"},
     "enable_for_countries": ["GB"]}
  ]
})";

// FullMatch anchors the pattern at both ends, so the patterns here need no ^ or $ and a valid
// piece inside a longer string does not count.
bool full(std::string_view s, const RE2& re) { return RE2::FullMatch(s, re); }

const RE2& idPattern() {
  static const RE2 re(R"(com\.corvane\.[a-z0-9][a-z0-9.-]*)");
  return re;
}
const RE2& sha256Pattern() {
  static const RE2 re("[0-9a-f]{64}");
  return re;
}
// Accepts relative paths with forward slashes, such as "bin/plugin.wasm". A leading slash or dot
// fails the pattern, and ".." is refused anywhere, even inside a name like "a..b".
bool goodPath(std::string_view p) {
  static const RE2 re(R"([A-Za-z0-9_][A-Za-z0-9._-]*(/[A-Za-z0-9._-]+)*)");
  return full(p, re) && p.find("..") == std::string_view::npos;
}

// A missing or null key becomes an empty string, which the checks in ParseLock then refuse for the
// required fields. A value of another type throws, and decode turns that into an error.
std::string text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  return it->get<std::string>();
}

// Turns the JSON library's exceptions into a Result, so none of them leaves this function. It
// checks only types and the presence of "schema"; keys it doesn't ask for, such as "_comment", are
// ignored.
Result<Lock> decode(std::string_view bytes) {
  try {
    auto doc = nlohmann::json::parse(bytes);
    Lock lock;
    lock.Schema = doc.at("schema").get<int64_t>();
    // A document without "plugins" gives a lock with no entries, not an error.
    for (const auto& e : doc.value("plugins", nlohmann::json::array())) {
      LockEntry le{.ID = text(e, "id"),
                   .Version = text(e, "version"),
                   .Repo = text(e, "repo"),
                   .ReleaseTag = text(e, "release_tag"),
                   .BundleName = text(e, "bundle_name"),
                   .BundleSHA256 = text(e, "bundle_sha256"),
                   .ManifestSHA256 = text(e, "manifest_sha256"),
                   .WasmSHA256 = text(e, "wasm_sha256"),
                   .WasmPath = text(e, "wasm_path"),
                   .Files = e.value("files", std::map<std::string, std::string>{}),
                   .EnableForCountries = e.value("enable_for_countries", std::vector<std::string>{})};
      lock.Plugins.push_back(std::move(le));
    }
    return lock;
  } catch (const std::exception& ex) {
    return Fail(Errorf("bundled lock: {}", ex.what()));
  }
}

// Drops the parse error: the lookups below then behave as if nothing were pinned.
std::optional<Lock> compiled() {
  auto l = ParseLock(kCompiledLock);
  if (!l) return std::nullopt;
  return std::move(*l);
}

}  // namespace

bool PinningEnabled() {
#ifdef CV_PLUGIN_PINNING
  return true;
#else
  return false;
#endif
}

// Stops at the first broken rule, so a returned lock has passed every check for all its entries.
// The lookups and verifyWith rely on this and don't check the fields again.
Result<Lock> ParseLock(std::string_view bytes) {
  auto lock = decode(bytes);
  if (!lock) return lock;
  if (lock->Schema != 1) return Fail(Errorf("bundled lock: unsupported schema {}", lock->Schema));
  static const RE2 version_re(R"([0-9]+\.[0-9]+\.[0-9]+)");
  static const RE2 repo_re(R"(corvane/cv-plugin-[a-z0-9-]+)");
  static const RE2 country_re("[A-Z]{2}");
  std::vector<std::string> seen;
  for (const auto& e : lock->Plugins) {
    if (!full(e.ID, idPattern())) return Fail(Errorf("bundled lock: {} is not a first-party plugin id", Quote(e.ID)));
    // Ids must be unique because LockedVersion returns the first match; a second entry with the
    // same id would never be reached there.
    if (std::find(seen.begin(), seen.end(), e.ID) != seen.end()) return Fail(Errorf("bundled lock: {} listed twice", e.ID));
    seen.push_back(e.ID);
    if (!full(e.Version, version_re)) return Fail(Errorf("bundled lock: {}: bad version {}", e.ID, Quote(e.Version)));
    if (!full(e.Repo, repo_re)) {
      return Fail(Errorf("bundled lock: {}: repo {} is not a corvane plugin repo", e.ID, Quote(e.Repo)));
    }
    // The tag is tied to the version, so 1.5.1 must come with "v1.5.1". The bundle name must be a
    // bare file name, without a separator of either kind.
    if (e.ReleaseTag != "v" + e.Version || e.BundleName.empty() ||
        e.BundleName.find_first_of("/\\") != std::string::npos) {
      return Fail(Errorf("bundled lock: {}: release_tag/bundle_name inconsistent", e.ID));
    }
    // The pairs hold pointers to the digests, so the error can name the field at fault without
    // copying the values.
    for (const auto& [name, value] : {std::pair{"bundle_sha256", &e.BundleSHA256},
                                      {"manifest_sha256", &e.ManifestSHA256}, {"wasm_sha256", &e.WasmSHA256}}) {
      if (!full(*value, sha256Pattern())) return Fail(Errorf("bundled lock: {}: {} is not a lowercase sha256", e.ID, name));
    }
    if (!goodPath(e.WasmPath)) return Fail(Errorf("bundled lock: {}: bad wasm_path {}", e.ID, Quote(e.WasmPath)));
    for (const auto& c : e.EnableForCountries) {
      if (!full(c, country_re)) {
        return Fail(Errorf("bundled lock: {}: enable_for_countries {} is not an upper-case ISO 3166-1 alpha-2 code",
                           e.ID, Quote(c)));
      }
    }
    for (const auto& [path, digest] : e.Files) {
      // The manifest and the module have digest fields of their own; listing them here as well
      // would allow two different digests for one file.
      if (!goodPath(path) || path == "manifest.json" || path == e.WasmPath) {
        return Fail(Errorf("bundled lock: {}: bad file {}", e.ID, Quote(path)));
      }
      if (!full(digest, sha256Pattern())) return Fail(Errorf("bundled lock: {}: file {}: not a lowercase sha256", e.ID, path));
    }
  }
  return lock;
}

std::vector<std::string> IDs() {
  std::vector<std::string> ids;
  if (auto l = compiled()) {
    for (const auto& e : l->Plugins) ids.push_back(e.ID);
  }
  return ids;
}

// Trims and upper-cases the input before comparing, so " gb " becomes "GB" and finds
// com.corvane.tax-uk. The first entry in lock order wins. An empty country matches nothing, since
// ParseLock admits only two-letter codes.
std::optional<std::string> EnabledByDefaultFor(std::string_view country) {
  std::string code(TrimSpace(country));
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto l = compiled()) {
    for (const auto& e : l->Plugins) {
      if (std::find(e.EnableForCountries.begin(), e.EnableForCountries.end(), code) != e.EnableForCountries.end()) {
        return e.ID;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> LockedVersion(std::string_view id) {
  if (auto l = compiled()) {
    for (const auto& e : l->Plugins) {
      if (e.ID == id) return e.Version;
    }
  }
  return std::nullopt;
}

// Takes the switch and the lock text as arguments, so the decision can be run with other values
// than the built-in ones that Verify passes. Pinning off, a lock that does not parse, an unlisted
// release and an empty module all give false.
bool verifyWith(bool pinning, std::string_view lock_text, std::string_view id, std::string_view version,
                std::string_view module_path, std::span<const uint8_t> bytes) {
  if (!pinning) return false;
  auto lock = ParseLock(lock_text);
  if (!lock) return false;
  for (const auto& e : lock->Plugins) {
    // Id and version must both match: another version of a pinned plug-in is not approved.
    if (e.ID != id || e.Version != version) continue;
    std::string path(module_path);
    std::replace(path.begin(), path.end(), '\\', '/');
    // The path must end in the pinned folders, for example
    // "/com.corvane.tax-uk/1.3.1/bin/plugin.wasm". The leading slash makes the id a whole path
    // segment, so a folder whose name merely ends in the id does not match. Backslashes were
    // turned into slashes above so that both spellings compare alike.
    if (!path.ends_with("/" + e.ID + "/" + e.Version + "/" + e.WasmPath) || bytes.empty()) return false;
    // The digest is compared as text, so the letter case of the hex digits counts; ParseLock has
    // already insisted on lowercase.
    return SHA256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) ==
           e.WasmSHA256;
  }
  return false;
}

bool Verify(std::string_view id, std::string_view version, std::string_view module_path,
            std::span<const uint8_t> bytes) {
  return verifyWith(PinningEnabled(), kCompiledLock, id, version, module_path, bytes);
}

namespace {

// Adapter that offers Verify through the code gate's interface. It has no fields, so one instance
// can be shared freely.
class bundledCode final : public verify::BundledCode {
 public:
  bool Approved(std::string_view id, std::string_view version, std::string_view module_path,
                std::span<const uint8_t> bytes) const override {
    return Verify(id, version, module_path, bytes);
  }
};

}  // namespace

std::shared_ptr<const verify::BundledCode> NewBundledCode() { return std::make_shared<bundledCode>(); }

}  // namespace cv::plugins::manager
