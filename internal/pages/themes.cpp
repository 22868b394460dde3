/*
 * Gathers the themes on offer and serves their stylesheets. The list is the .css files of the
 * theme folders followed by the plug-in store's rows, and the existence check and the cloud
 * options are both built from it. The stylesheet route asks the folders first and turns to the
 * plug-in lookup when they have no such file, which is the list's own order of precedence. Both
 * routes hold deps by reference, so it must outlive the router.
 */
#include "internal/pages/themes.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/static_files.h"
#include "internal/paths/paths.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages {

namespace {

// Made per use for the list of themes: the data folder is read afresh, so a
// stylesheet dropped there is offered at once.
fallbackFS themesFS() { return newPublicFallbackFS("web/public/themes", "public/themes"); }

// A missing store and a failed listing both give an empty list, so the built-in themes stay on
// offer when the plug-ins cannot be read.
std::vector<PluginThemeRow> pluginThemes(const Context& ctx, const Deps& deps) {
  if (!deps.PluginThemes) return {};
  auto rows = deps.PluginThemes->List(ctx);
  return rows ? std::move(*rows) : std::vector<PluginThemeRow>{};
}

}  // namespace

std::vector<ThemeOption> availableThemes(const Context& ctx, const Deps& deps) {
  std::vector<ThemeOption> out;
  if (auto entries = themesFS().ReadDir("")) {
    for (const staticDirEntry& e : *entries) {
      // The key is the file name less its last four characters: "dark.css" gives "dark". Folders
      // are skipped even when their name ends in ".css".
      if (e.dir || !e.name.ends_with(".css")) continue;
      std::string key = e.name.substr(0, e.name.size() - 4);
      std::string label = key;
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which a plain char can hold. Only the first byte changes: "dark" becomes "Dark".
      if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
      out.push_back({std::move(key), std::move(label), "built-in"});
    }
    // Sorted before the plug-in rows are added, so those stay behind the built-in ones and in the
    // store's order.
    std::stable_sort(out.begin(), out.end(), [](const ThemeOption& a, const ThemeOption& b) { return a.Key < b.Key; });
  }
  // A key is offered once, as "/themes/<key>.css" serves it: a built-in
  // stylesheet before a plug-in's, and of two plug-ins the first listed.
  for (PluginThemeRow& row : pluginThemes(ctx, deps)) {
    // The search covers the plug-in rows added so far as well as the built-in themes, which is
    // what drops the second of two plug-ins with one key.
    if (std::any_of(out.begin(), out.end(), [&](const ThemeOption& t) { return t.Key == row.EntryKey; })) continue;
    std::string label = row.Label.empty() ? row.EntryKey : row.Label;
    out.push_back({row.EntryKey, std::move(label), row.PluginID});
  }
  return out;
}

bool themeAvailable(const Context& ctx, const Deps& deps, std::string_view key) {
  auto themes = availableThemes(ctx, deps);
  return std::any_of(themes.begin(), themes.end(), [&](const ThemeOption& t) { return t.Key == key; });
}

std::vector<CloudThemeOption> cloudThemeOptions(const Context& ctx, const Deps& deps) {
  std::string locale = l10n::DefaultLocale();
  if (locale.empty()) locale = "en";
  std::vector<CloudThemeOption> out;
  for (const ThemeOption& t : availableThemes(ctx, deps)) out.push_back({t.Key, std::string(l10n::T(locale, t.Label))});
  return out;
}

std::string resolvePluginThemeCSS(const Context& ctx, const Deps& deps, std::string_view key) {
  for (const PluginThemeRow& row : pluginThemes(ctx, deps)) {
    // The first row with the key decides alone. If its configuration turns out unusable the answer
    // is empty, and a later row with the same key is not tried.
    if (row.EntryKey != key) continue;
    // With exceptions switched off, broken JSON gives a discarded value. That is not an object, so
    // the next check ends the lookup without a throw.
    auto cfg = nlohmann::json::parse(row.ConfigJSON, nullptr, false);
    if (!cfg.is_object() || !cfg.contains("css") || !cfg["css"].is_string()) return {};
    std::string css = cfg["css"].get<std::string>();
    if (css.empty()) return {};
    namespace fs = std::filesystem;
    fs::path root = fs::path(paths::Plugins()).lexically_normal();
    // Normalised before the comparison, so that ".." is resolved first: under acme/1.0.0,
    // "../../other.css" ends directly in the plug-ins folder and passes, while one more ".."
    // leaves it. An absolute css value would replace the whole path here and then face the same
    // prefix check.
    fs::path joined = (root / row.PluginID / row.PluginVersion / css).lexically_normal();
    std::string prefix = root.string();
    // The closing slash keeps a sibling folder whose name merely begins like the root from
    // matching the prefix.
    if (!prefix.ends_with('/')) prefix += '/';
    if (!joined.string().starts_with(prefix)) return {};
    // A link inside the plug-in's folder must not lead out of the plug-ins folder either.
    auto real_root = realPath(root.string());
    auto real = realPath(joined.string());
    if (real_root && real) {
      std::string real_prefix = *real_root + "/";
      if (!real->starts_with(real_prefix)) return {};
    }
    return joined.string();
  }
  return {};
}

void registerThemes(auth::Router& router, const Deps& deps) {
  // Every page asks for its stylesheet: served from the folders' index, as
  // the static files are, so the built-in one costs no look-up on disk.
  auto served = std::make_shared<fallbackFS>(
      newPublicFallbackFS("web/public/themes", "public/themes", layerIndexOptions{}));
  // The handler holds its own share of the folder index, which therefore lives on after this
  // function returns.
  router.Handle("GET /themes/{file}", assetCacheControl([&deps, served](http::ResponseWriter& w, http::Request& r) {
                  std::string file(r.PathValue("file"));
                  if (!file.ends_with(".css")) return http::NotFound(w, r);
                  std::string name = file.substr(0, file.size() - 4);
                  // The name becomes part of a path below, so separators of either kind and ".."
                  // are refused before a folder is asked.
                  if (name.empty() || name.find_first_of("/\\") != std::string::npos ||
                      name.find("..") != std::string::npos) {
                    return http::NotFound(w, r);
                  }
                  if (auto f = served->Open(name + ".css"); f && !f->dir) {
                    return serveStaticFile(w, r, *served, name + ".css");
                  }
                  std::string path = resolvePluginThemeCSS(r.context(), deps, name);
                  // The lookup checks where the path lies, not that a file is there. A missing
                  // file or a folder ends as a 404 here.
                  struct stat st {};
                  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                    return http::NotFound(w, r);
                  }
                  std::filesystem::path p(path);
                  // A file system over just the stylesheet's own folder lets the plug-in file go
                  // through the same serving code as the built-in ones.
                  fallbackFS one(p.parent_path().string(), "", "");
                  // Set after the asset cache rule has run, so a plug-in stylesheet is revalidated
                  // even when the address carries a version, as in "midnight.css?v=1".
                  w.header().Set("Cache-Control", "no-cache");
                  serveStaticFile(w, r, one, p.filename().string());
                }),
                auth::kPublicRoute);
}

void registerThemeSync(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/theme-sync",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        std::string theme = deps.ResolvedTheme(r);
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        w.header().Set("Cache-Control", "no-store");
        // The answer replaces the polling element by its id, out of band, and the new element
        // carries the same trigger, so the poll goes on. The theme is escaped because it lands
        // inside a quoted attribute.
        w.Write(R"(<div id="theme-sync-poll" hx-swap-oob="true" hx-get="/ui/theme-sync" hx-trigger="every 30s" )"
                R"(hx-swap="none" data-theme=")" +
                tmpl::HTMLEscapeString(theme) + R"("></div>)")
            .Ignore("the client hung up; there is no one left to answer");
      },
      {.background = true, .board = auth::Board::kFragment});
}

}  // namespace cv::pages
