/*
 * Brings the installed built-in layouts in line with the shop type. Sync takes a process-wide
 * lock, finds the one layout whose manifest provides the shop type, then passes every compiled-in
 * layout to syncLayout, which installs, replaces, removes or leaves it. An install writes the
 * locale files into the version folder and then records the manifest in the database. Manifests
 * are parsed from the embedded text on each use, so nothing is cached between calls.
 */
#include "internal/plugins/manager/builtin_layouts.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/manager/packages.h"
#include "internal/plugins/manager/persist.h"
#include "internal/plugins/manager/versions.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::builtinlayouts {

namespace fs = std::filesystem;

namespace {

// Holds views, not copies: the texts are string literals, and the array behind the locale list
// lives as long as the static kLayouts entry it initialises. Copying a Layout does not copy that
// list's elements.
struct Layout {
  std::string_view manifest;
  // Locale file name and its JSON text.
  std::initializer_list<std::pair<std::string_view, std::string_view>> locales;
};

// The version decides whether an installed copy is replaced: syncLayout leaves a layout alone when
// the versions are equal. A change to this text or to the locale texts below therefore reaches an
// existing installation only with a new version. The label keys used here must match the keys in
// the locale texts.
constexpr std::string_view kSalonManifest = R"({
  "id": "com.corvane.layout-salon",
  "name": "Salon layout",
  "version": "0.4.1",
  "description": "For hair salons and barber shops: no tables or kitchen stations, items shown as services and listed first (the item screen's library row too), orders ahead of inventory in the navigation rail, and the theme section first in the settings sidebar with printers and tills grouped under hardware. Only navigation and labels change; catalogue, options and stock stay untouched.",
  "author": "Corvane Contributors",
  "website": "https://corvane.com",
  "runtime": "none",
  "canonical_type": "layout",
  "device_arch": "any",
  "min_pos_version": "1.0.0",
  "provides": ["layout.shop_type:service"],
  "permissions": [],
  "entries": [
    {"type": "layout", "key": "menu", "label": "layout.salon.name", "config": {"slot": "menu", "amendments": [
      {"key": "/tables", "hide": true},
      {"key": "/kitchen-stations", "hide": true},
      {"key": "/items", "label_key": "layout.salon.services", "icon": "scissors", "order": 50}]}},
    {"type": "layout", "key": "items", "label": "layout.salon.name", "config": {"slot": "items", "amendments": [
      {"key": "/catalog", "label_key": "layout.salon.services", "order": 50}]}},
    {"type": "layout", "key": "rail", "label": "layout.salon.name", "config": {"slot": "rail", "amendments": [
      {"key": "/orders", "order": 250}]}},
    {"type": "layout", "key": "settings", "label": "layout.salon.name", "config": {"slot": "settings", "amendments": [
      {"key": "settings-theme", "order": 50},
      {"key": "settings-printer", "group": "layout.salon.settings_group"},
      {"key": "settings-tills", "group": "layout.salon.settings_group"}]}}
  ]
})";

const Layout kLayouts[] = {
    {kSalonManifest,
     {{"ar.json", R"({"layout.salon.name":"تخطيط الصالون","layout.salon.services":"الخدمات","layout.salon.settings_group":"الأجهزة"})"},
      {"de.json", R"({"layout.salon.name":"Salon-Layout","layout.salon.services":"Leistungen","layout.salon.settings_group":"Geräte"})"},
      {"en.json", R"({"layout.salon.name":"Salon layout","layout.salon.services":"Services","layout.salon.settings_group":"Hardware"})"},
      {"es.json", R"({"layout.salon.name":"Diseño de salón","layout.salon.services":"Servicios","layout.salon.settings_group":"Equipos"})"},
      {"fa.json", "{\"layout.salon.name\":\"چیدمان سالن\",\"layout.salon.services\":\"خدمات\",\"layout.salon.settings_group\":\"سخت\u200cافزار\"}"},
      {"tr.json", R"({"layout.salon.name":"Salon düzeni","layout.salon.services":"Hizmetler","layout.salon.settings_group":"Donanım"})"}}},
};

// Held for a whole Sync. Without it, two runs for different shop types could interleave between
// looking up the installed version and acting on it, and leave the wrong set of layouts.
std::mutex layout_sync_mu;

Result<manifest::Manifest> parseLayout(const Layout& l) {
  auto m = manifest::ParseManifestText(l.manifest);
  if (!m) return Fail(Wrap(m.error(), "builtinlayouts: parse embedded layout manifest"));
  return m;
}

// Files come first and the database record last, so a failed locale write returns before the
// layout is recorded as installed. A later attempt can run over the leftovers: an existing folder
// is no error and the files are truncated.
Status installLayout(const Context& ctx, db::DB& db, const std::string& base, const Layout& l,
               const manifest::Manifest& m) {
  auto unlock = manager::lockPluginTree(base, m.ID);
  // Runs the unlock on every way out, including the early error returns, so the plug-in tree stays
  // locked until the manifest is recorded.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{unlock};
  fs::path dir = fs::path(base) / m.ID / m.Version / "locales";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("builtinlayouts: create {}: {}", dir.string(), ec.message()));
  for (const auto& [name, text] : l.locales) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed by hand because the stream's destructor would swallow a write error, such as a full
    // disk.
    if (!out.flush()) return Fail(Errorf("builtinlayouts: write locale {}: write failed", name));
    fs::permissions(dir / name, fs::perms(0644), ec);
  }
  if (auto st = manager::PersistManifest(ctx, db, m, {.Trust = std::string(pluginreg::kTrustSystem)}); !st) {
    return Fail(Wrap(st.error(), fmt::format("builtinlayouts: install builtin layout {}", m.ID)));
  }
  return Ok();
}

Status removeLayout(const Context& ctx, db::DB& db, const std::string& base, std::string_view id) {
  if (auto st = manager::UninstallPluginTree(ctx, db, base, id); !st) {
    return Fail(Wrap(st.error(), fmt::format("builtinlayouts: uninstall builtin layout {}", id)));
  }
  return Ok();
}

// Answers whether anything changed. Unwanted: removed if installed, else false. Wanted: installed
// if absent, left alone at the same version, otherwise removed and installed anew. For example,
// with 0.4.0 installed but disabled and 0.4.1 compiled in, active is read as false, the old tree
// goes, the new one is installed and then disabled again, and the answer is true.
Result<bool> syncLayout(const Context& ctx, db::DB& db, const std::string& base, const Layout& l,
                     const manifest::Manifest& m, bool wanted) {
  const pluginreg::PluginRepo repo;
  auto installed = repo.GetInstalledPluginVersion(ctx, db, m.ID);
  if (!installed) return Fail(Wrap(installed.error(), fmt::format("builtinlayouts: check builtin layout {} installed", m.ID)));
  if (!wanted) {
    if (!installed->found) return false;
    if (auto st = removeLayout(ctx, db, base, m.ID); !st) return Fail(st.error());
    return true;
  }
  // Compares for equality, not for newer or older, so an installed version higher than the
  // compiled-in one is replaced too.
  if (installed->found && installed->value == m.Version) return false;
  bool active = true;
  if (installed->found) {
    // Read before the uninstall, so that the operator's choice does not depend on what the
    // uninstall leaves behind.
    auto a = repo.PluginActive(ctx, db, m.ID);
    if (!a) return Fail(Wrap(a.error(), fmt::format("builtinlayouts: check builtin layout {} active", m.ID)));
    active = *a;
    if (auto st = removeLayout(ctx, db, base, m.ID); !st) return Fail(st.error());
  }
  if (auto st = installLayout(ctx, db, base, l, m); !st) return Fail(st.error());
  // Only the disabled state is written back; a first install or an active layout keeps the state
  // that PersistManifest gave it.
  if (!active) {
    if (auto st = repo.SetPluginActive(ctx, db, m.ID, false); !st) {
      return Fail(Wrap(st.error(), fmt::format("builtinlayouts: keep builtin layout {} disabled", m.ID)));
    }
  }
  return true;
}

}  // namespace

// Compares the whole provides entry, so "service" finds the salon layout while "serv" finds none.
// No match is an empty string and not an error; a manifest that fails to parse before a match is
// found is an error.
Result<std::string> PluginIDForShopType(std::string_view shop_type) {
  const std::string want = "layout.shop_type:" + std::string(shop_type);
  for (const Layout& l : kLayouts) {
    auto m = parseLayout(l);
    if (!m) return Fail(m.error());
    if (std::find(m->Provides.begin(), m->Provides.end(), want) != m->Provides.end()) return m->ID;
  }
  return std::string();
}

bool IsBuiltinLayout(std::string_view id) {
  for (const Layout& l : kLayouts) {
    auto m = parseLayout(l);
    // A manifest that does not parse counts as no match here, since the answer has no room for an
    // error.
    if (m && m->ID == id) return true;
  }
  return false;
}

Result<bool> Sync(const Context& ctx, db::DB& db, const std::string& plugins_dir, std::string_view shop_type) {
  std::lock_guard lock(layout_sync_mu);
  auto wanted = PluginIDForShopType(shop_type);
  if (!wanted) return Fail(wanted.error());
  bool changed = false;
  for (const Layout& l : kLayouts) {
    auto m = parseLayout(l);
    if (!m) return Fail(m.error());
    // With no layout for the shop type, wanted is empty and every layout is passed as unwanted,
    // which removes any that is installed.
    auto c = syncLayout(ctx, db, plugins_dir, l, *m, !wanted->empty() && *wanted == m->ID);
    // The first failure ends the run; layouts handled before it keep their new state, and the
    // caller gets the error in place of the changed flag.
    if (!c) return Fail(c.error());
    changed = changed || *c;
  }
  return changed;
}

}  // namespace cv::plugins::builtinlayouts
