/*
 * Turns the registry's rows and the plug-in folders under the base path into in-memory lists, and
 * hands out copies of them. load reads the database and must come first, because the font and
 * locale passes take the installed versions from what it stored. Init runs load and the font pass,
 * Reload runs all three, and SetLocalizer runs the locale pass as soon as there is a receiver.
 * Database and disk work is done on local values with no lock held; the locks cover just the
 * copying in and out. Separate locks guard the lists, the locale keys and the fonts.
 */
#include "internal/plugins/manager/plugin_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/cardreaders/card_readers_repo.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/config/i18n.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/pluginreg/tenders_repo.h"
#include "internal/plugins/manager/lock.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/uislot/amendments.h"

namespace cv::plugins::manager {
namespace {

namespace fs = std::filesystem;

// Gives nothing when the file cannot be opened, but an empty string for an empty file, so callers
// can tell the two apart. Binary mode keeps the bytes as they are.
std::optional<std::string> readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Empty fields are kept: "a,,b" gives three parts and "" gives one empty part. menuEntryGranted
// pairs two lists by position, so dropping a part would shift the pairs.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0;;) {
    size_t j = s.find(',', i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// An entry passes when its plug-in declares nothing, or holds at least one
// of what it declares.
bool menuEntryGranted(const pluginreg::MenuEntryRow& r) {
  if (!r.RequiredPermissions || r.RequiredPermissions->empty()) return true;
  // Permissions are declared but no flags came with them: treated as nothing granted.
  if (!r.GrantedFlags) return false;
  // Names and flags run in parallel. With "storage,ui:page" and "0,1" the second pair passes the
  // entry; with "0,0" it stays hidden. The loop ends with the shorter list, so a name without a
  // flag counts as not granted.
  auto names = splitComma(*r.RequiredPermissions), flags = splitComma(*r.GrantedFlags);
  for (size_t i = 0; i < names.size() && i < flags.size(); ++i) {
    if (!names[i].empty() && flags[i] == "1") return true;
  }
  return false;
}

// Card readers that payment plug-ins once kept in their own settings; the
// import is done once per reader and never fails the load.
void importLegacyReaders(const Context& ctx, const std::shared_ptr<db::DB>& db) {
  auto n = cardreaders::CardReaderRepo(db).MigrateLegacyReaderSettings(ctx);
  if (!n) {
    logging::Printf("card readers: legacy reader import failed: {}", n.error());
  } else if (*n > 0) {
    logging::Printf("card readers: imported {} legacy reader setting(s) into the registry", *n);
  }
}

// Only writes log lines. A failed query is logged as well and does not stop the second check or
// the load.
void warnPaymentAnomalies(const Context& ctx, db::DB& db) {
  pluginreg::PluginTendersRepo tenders;
  if (auto rows = tenders.FindOrphanedPaymentMethods(ctx, db); !rows) {
    logging::Printf("check for orphaned plugin-owned payment methods: {}", rows.error());
  } else {
    for (const auto& r : *rows) {
      logging::Printf(
          "payment method {} ({}) is plugin-owned by {}, which is not installed on this till — if that plugin was "
          "uninstalled on purpose, this is expected (the tender is kept for sales history); otherwise, reinstall the "
          "plugin to make this tender usable again",
          r.ID, Quote(r.Name), r.PluginID);
    }
  }
  if (auto rows = tenders.FindSuppressedPaymentNameEntries(ctx, db); !rows) {
    logging::Printf("check for suppressed plugin payment-method labels: {}", rows.error());
  } else {
    for (const auto& r : *rows) {
      logging::Printf("plugin {}'s payment entry {} cannot use label {} — already used by payment method {}; pick a "
                      "distinct label",
                      r.PluginID, r.Key, Quote(r.Label), r.BlockingID);
    }
  }
}

}  // namespace

// Lists the fonts of installed language packs, in the order of installed and by file name within
// each pack. Whatever does not fit is skipped without an error: a pack whose manifest is missing
// or of another type, or a file that fails the name, file type or signature check.
std::vector<BundleFont> scanBundleFonts(const std::string& base,
                                        const std::vector<std::pair<std::string, std::string>>& installed) {
  // One letter or digit, up to 127 more characters, then ".woff2". The match covers the whole
  // name, so hidden files and names with spaces do not pass.
  static const RE2 name_re(R"([A-Za-z0-9][A-Za-z0-9._-]{0,127}\.woff2)");
  std::vector<BundleFont> out;
  for (const auto& [id, version] : installed) {
    // Both become folder names below.
    if (!manifest::ValidatePluginID(id) || !manifest::ValidatePluginVersion(version)) continue;
    fs::path dir = fs::path(base) / id / version;
    auto text = readWhole(dir / "manifest.json");
    if (!text) continue;
    // Parsing without exceptions: broken JSON comes back as a discarded value, which is not an
    // object, and the next line skips the pack.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object() || doc.value("canonical_type", nlohmann::json()) != "language") continue;
    std::error_code ec;
    std::vector<std::string> names;
    // A pack without a fonts folder sets ec at once. An error partway through does so too, and
    // then the names read so far are dropped with it.
    for (fs::directory_iterator it(dir / "fonts", ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) continue;
    // A directory is read in no particular order; sorting keeps the list the same from one scan to
    // the next.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      struct stat st {};
      fs::path p = dir / "fonts" / n;
      // lstat does not follow links, so a symbolic link is skipped even when it points to a
      // regular file.
      if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !RE2::FullMatch(n, name_re)) continue;
      char head[4] = {};
      std::ifstream in(p, std::ios::binary);
      // "wOF2" is the signature a WOFF2 file starts with. A file shorter than four bytes fails the
      // read and is skipped too.
      if (!in.read(head, 4) || std::string_view(head, 4) != "wOF2") continue;
      out.push_back({.PluginID = id, .Version = version, .File = n});
    }
  }
  return out;
}

// A failed load gives the error and no manager. Locale texts are not read here, since their
// receiver arrives later through SetLocalizer.
Result<std::shared_ptr<PluginManager>> PluginManager::Init(const Context& ctx, std::string_view env,
                                                           std::shared_ptr<db::DB> db, std::string base,
                                                           RuntimeLink runtime) {
  logging::Printf("initialising plugins for env={}", env);
  std::shared_ptr<PluginManager> m(new PluginManager(std::move(db), std::move(base), std::move(runtime)));
  if (auto st = m->load(ctx); !st) return Fail(st.error());
  m->refreshFonts();
  return m;
}

// Rebuilds the lists in stages, each built locally and then swapped in under the lock. An error
// returns at once, so the lists not yet rebuilt stay empty.
Status PluginManager::load(const Context& ctx) {
  db::DB& db = *db_;
  pluginreg::PluginEntryViewsRepo views;
  {
    // Cleared before the first query, so a failed load cannot leave rows of the previous one
    // behind.
    std::unique_lock lock(mu_);
    installed_.clear();
    versions_.clear();
    menu_.clear();
    amendments_.clear();
  }
  auto rows = views.ListInstalledPlugins(ctx, db);
  if (!rows) return Fail(Errorw("load plugins: " + rows.error().message(), {rows.error()}));
  std::vector<InstalledPlugin> installed;
  std::map<std::string, std::string> versions;
  for (const auto& r : *rows) {
    installed.push_back({.ID = r.ID, .Name = r.Name, .Version = r.Version, .IsActive = true});
    versions[r.ID] = r.Version;
  }
  {
    std::unique_lock lock(mu_);
    installed_ = installed;
    versions_ = versions;
  }
  auto entries = views.ListMenuEntries(ctx, db);
  if (!entries) return Fail(Errorw("load plugin menu entries: " + entries.error().message(), {entries.error()}));
  std::vector<MenuPlugin> menu;
  for (const auto& r : *entries) {
    // An entry with the key docs never becomes a menu item, whatever its permissions.
    if (r.Key == "docs" || !menuEntryGranted(r)) continue;
    MenuPlugin p{.PluginID = r.PluginID, .Key = r.Key, .Route = r.Route, .Label = r.Label, .Menu = r.MenuGroup,
                 .Icon = r.IconName, .Slot = r.Slot};
    // The menu holds one entry per key. A later row with the same key takes over the earlier one's
    // position, so if plug-ins A and B both declare report, B's entry shows where A's stood.
    auto same = std::find_if(menu.begin(), menu.end(), [&](const MenuPlugin& e) { return e.Key == r.Key; });
    if (same == menu.end()) {
      menu.push_back(std::move(p));
      continue;
    }
    // Logged before the overwrite, while same still names the plug-in that loses its place. A
    // plug-in that repeats its own key replaces the entry without a message.
    if (same->PluginID != r.PluginID) {
      logging::Printf(
          "plugin {}'s page entry {} is shadowed by plugin {}'s entry of the same key — only {}'s menu tile/route is "
          "reachable; uninstall or reinstall one of them with a different key",
          same->PluginID, Quote(r.Key), r.PluginID, r.PluginID);
    }
    *same = std::move(p);
  }
  {
    std::unique_lock lock(mu_);
    menu_ = menu;
  }
  auto layouts = views.ListLayoutEntries(ctx, db);
  if (!layouts) return Fail(Errorw("load plugin layout entries: " + layouts.error().message(), {layouts.error()}));
  std::vector<uislot::Amendment> amendments;
  for (const auto& l : *layouts) {
    // A layout entry that does not parse costs only itself; the remaining entries and the load go
    // on.
    auto parsed = uislot::ParseAmendmentsJSON(l.PluginID, l.ConfigJSON);
    if (!parsed) {
      logging::Printf("plugin {}: layout entry {} no longer parses and is ignored: {}", l.PluginID, Quote(l.EntryKey),
                      parsed.error());
      continue;
    }
    amendments.insert(amendments.end(), parsed->begin(), parsed->end());
  }
  {
    std::unique_lock lock(mu_);
    amendments_ = amendments;
  }
  // The last step that can fail the load. The reader import and the payment checks after it only
  // log.
  if (auto st = pluginreg::PluginTendersRepo().SyncPluginPaymentMethods(ctx, db); !st) return st;
  importLegacyReaders(ctx, db_);
  warnPaymentAnomalies(ctx, db);
  // The runtime hooks run last, once the lists are in place, and are not reached when an earlier
  // step failed. A hook that was not set is skipped.
  if (runtime_.Sync) runtime_.Sync(ctx);
  if (runtime_.Processes) runtime_.Processes(ctx);
  return Ok();
}

// When load fails, the locale and font passes do not run, so fonts and locale keys stay as the
// last successful pass left them.
Status PluginManager::Reload(const Context& ctx) {
  if (auto st = load(ctx); !st) return st;
  syncLocales(ctx);
  refreshFonts();
  return Ok();
}

// The lock is released before syncLocales, which takes mu_ itself and would otherwise block on it.
void PluginManager::SetLocalizer(Localizer localizer) {
  {
    std::unique_lock lock(mu_);
    localizer_ = std::move(localizer);
  }
  syncLocales(Context::Background());
}

std::vector<InstalledPlugin> PluginManager::Installed() const {
  std::shared_lock lock(mu_);
  return installed_;
}
std::vector<MenuPlugin> PluginManager::MenuPlugins() const {
  std::shared_lock lock(mu_);
  return menu_;
}
std::vector<uislot::Amendment> PluginManager::LayoutAmendments() const {
  std::shared_lock lock(mu_);
  return amendments_;
}
// versions_ is ordered by id, so the result is sorted.
std::vector<std::string> PluginManager::InstalledIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, v] : versions_) ids.push_back(id);
  return ids;
}

// Gives nothing, not an empty set, for a plug-in that contributed no key, and for every plug-in
// until the first locale pass. Keys shadowed by another plug-in are still included.
std::optional<std::set<std::string>> PluginManager::OwnLocaleKeys(std::string_view id) const {
  std::shared_lock lock(keys_mu_);
  auto it = own_keys_.find(id);
  if (it == own_keys_.end()) return std::nullopt;
  return it->second;
}

std::vector<BundleFont> PluginManager::BundleFonts() const {
  std::shared_lock lock(fonts_mu_);
  return fonts_;
}

// Works on a copy of the versions so that the disk scan holds no lock; readers get the old list
// until the new one is complete.
void PluginManager::refreshFonts() {
  std::vector<std::pair<std::string, std::string>> installed;
  {
    std::shared_lock lock(mu_);
    installed.assign(versions_.begin(), versions_.end());
  }
  auto fonts = scanBundleFonts(base_, installed);
  std::unique_lock lock(fonts_mu_);
  fonts_ = std::move(fonts);
}

// Gathers the plug-ins' locale files into three layers, then replaces the key sets and passes the
// layers on. Everything is built from scratch, so texts of a plug-in no longer installed drop out.
void PluginManager::syncLocales(const Context& ctx) {
  std::map<std::string, std::string> versions;
  Localizer localizer;
  {
    std::shared_lock lock(mu_);
    versions = versions_;
    localizer = localizer_;
  }
  config::PluginLocales layers;
  // Kept apart per layer, so a shadowing message appears only when both plug-ins are in the same
  // layer.
  std::map<std::string, std::map<std::string, std::string>> owners[3];  // per layer: locale -> key -> plug-in
  std::map<std::string, std::set<std::string>, std::less<>> own;
  const auto pinned = IDs();
  for (const auto& [id, version] : versions) {
    if (!manifest::ValidatePluginID(id) || !manifest::ValidatePluginVersion(version)) continue;
    fs::path dir = fs::path(base_) / id / version;
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir / "locales", ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory() && it->path().extension() == ".json") files.push_back(it->path());
    }
    // No locales folder, or one that could not be read to its end: the plug-in adds no texts.
    if (ec) continue;
    std::sort(files.begin(), files.end());
    // Built-in status comes from the lock and the stored trust, never from
    // the id alone: anyone can name a package "com.corvane.".
    int layer = 2;
    auto trust = pluginreg::PluginRepo().PluginTrustLevel(ctx, *db_, id);
    if (trust && trust->value == pluginreg::kTrustSystem && std::find(pinned.begin(), pinned.end(), id) != pinned.end()) {
      // Layer 1 unless the bundle proves to be newer: a missing or broken bundle.json, or one
      // without a generated_at string, leaves it here. A failed trust lookup never gets this far
      // and stays in layer 2.
      layer = 1;
      if (auto bundle = readWhole(dir / "bundle.json")) {
        auto doc = nlohmann::json::parse(*bundle, nullptr, false);
        if (!doc.is_object()) {
          logging::Printf("plugin {}: bad bundle.json, treated as older than this build: {}", id, "not a JSON object");
        } else if (auto at = doc.find("generated_at"); at != doc.end() && at->is_string() &&
                                                        buildinfo::newerThan(at->get<std::string>(), buildinfo::BuildTime())) {
          layer = 0;
        }
      }
    }
    config::LocaleTexts& texts = layer == 0 ? layers.FirstPartyFresh : layer == 1 ? layers.FirstPartyStale : layers.ThirdParty;
    for (const auto& f : files) {
      auto text = readWhole(f);
      if (!text) continue;
      auto doc = nlohmann::json::parse(*text, nullptr, false);
      // One value that is not a string rejects the whole file. An empty object passes and adds
      // nothing.
      bool strings = doc.is_object() && std::all_of(doc.begin(), doc.end(), [](const auto& v) { return v.is_string(); });
      if (!strings) {
        logging::Printf("plugin {}: bad locale file {}: {}", id, f.filename().string(), "not a JSON object of strings");
        continue;
      }
      // The file name is the locale: en.json fills "en".
      std::string locale = f.stem().string();
      for (const auto& [key, value] : doc.items()) {
        own[id].insert(key);
        // Plug-ins are visited in id order, so the last id wins within a layer. If com.example.a
        // and com.example.b both define menu.sales in en.json, b's text is used and the message
        // names a as shadowed.
        auto& owner = owners[layer][locale][key];
        if (!owner.empty() && owner != id) {
          logging::Printf(
              "plugin {}'s locale key {} for {} is shadowed by plugin {}'s overlay of the same key — only {}'s "
              "translation is used; pick a non-colliding key name",
              owner, Quote(key), Quote(locale), id, id);
        }
        owner = id;
        texts[locale][key] = value.template get<std::string>();
      }
    }
  }
  {
    std::unique_lock lock(keys_mu_);
    own_keys_ = std::move(own);
  }
  // Called with no lock held, so the receiver may read from this manager. Until one is set, only
  // the key sets are refreshed.
  if (localizer) localizer(layers);
}

// Calls only the runtime's hook, if set; the loaded lists stay readable afterwards.
void PluginManager::Close(const Context& ctx) {
  if (runtime_.Close) runtime_.Close(ctx);
}

}  // namespace cv::plugins::manager
