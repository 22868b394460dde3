#include "internal/pages/pluginmgmt/plugins_page.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/page_response.h"
#include "internal/pages/pluginmgmt/catalog_lookup.h"
#include "internal/pages/pluginmgmt/plugin_api.h"
#include "internal/pages/pluginmgmt/store_page.h"
#include "internal/plugins/market/catalog.h"
#include "internal/plugins/market/status.h"
#include "internal/pages/shell_page.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/releases_repo.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/reserved_routes.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::pluginmgmt {

namespace {

constexpr std::string_view kDesc = "plugins.permissions.desc.";

bool nameChars(std::string_view s, std::string_view extra) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// The family's key and the name the text quotes ("" when it quotes none).
std::pair<std::string, std::string> describe(std::string_view p) {
  static const std::map<std::string, std::string, std::less<>> exact = {
      {"http:lan", "http_lan"}, {"http:stream", "http_stream"}, {"db:own", "db_own"}, {"blob:own", "blob_own"},
      {"ui:page", "ui_page"}, {"schedule", "schedule"}, {"cloud:directive", "cloud_directive"},
      {"secret:write", "secret_write"}, {"device-info", "device_info"}, {"view:users", "view_users"},
      {"view:shop", "view_shop"}, {"ai.agent", "ai_agent"}, {"ai.send.sales", "ai_send_sales"},
      {"ai.send.catalog", "ai_send_catalog"}, {"ai.send.stock", "ai_send_stock"},
      {"ai.send.customers", "ai_send_customers"}, {"ai.send.staff", "ai_send_staff"},
      {"ai.send.till_health", "ai_send_till_health"}, {"ai.tool.provide", "ai_tool_provide"},
      {"ai.tool.provide.write", "ai_tool_provide_write"}, {"storage", "storage"}, {"events:receive", "events_receive"},
      {"devices:printer", "devices_printer"}, {"payments:reconciliation", "payments_reconciliation"},
      {"net:*", "net_any"}, {"tcp:*", "tcp_any"},
  };
  if (auto it = exact.find(p); it != exact.end()) return {it->second, ""};
  auto rest = [&](std::string_view prefix) { return p.substr(prefix.size()); };
  const std::pair<std::string, std::string> none;
  if (p.starts_with("view:") && p.size() > 5) return {"view", ""};
  if (p.starts_with("ui:slot:") && p.size() > 8) return {"ui_slot", ""};
  if (p.starts_with("ai.tools.write:")) {
    auto d = rest("ai.tools.write:");
    if (d == "catalog" || d == "stock" || d == "settings" || d == "plugins") return {"ai_tools_write", ""};
    return {};
  }
  if (p.starts_with("net:validation:")) {
    auto v = plugins::manifest::ParseValidationPermission(p);
    return v && v->IsValidation ? std::pair{std::string("net_validation"), std::string()} : none;
  }
  if (auto bound = plugins::manifest::ParseSettingBoundPermission(p); !bound || bound->IsSettingBound) {
    if (!bound) return none;
    std::string keys;
    for (const auto& k : bound->Keys) keys += (keys.empty() ? "" : ", ") + k;
    return {"setting_bound", keys};
  }
  if (p.starts_with("net:")) {
    return plugins::manifest::validGrantHost(rest("net:")) ? std::pair{std::string("net_host"), std::string(rest("net:"))}
                                                             : none;
  }
  if (p.starts_with("tcp:")) {
    std::string host;
    int64_t port = 0;
    if (plugins::manifest::splitTCPGrantAddr(rest("tcp:"), host, port) && plugins::manifest::validGrantHost(host)) {
      return {"tcp_host_port", std::string(rest("tcp:"))};
    }
    return none;
  }
  size_t colon = p.find(':');
  if (colon != std::string_view::npos && nameChars(p.substr(0, colon), "_")) {
    auto verb = p.substr(colon + 1);
    if (verb == "read") return {"entity_read", std::string(p.substr(0, colon))};
    if (verb == "write") return {"entity_write", std::string(p.substr(0, colon))};
  }
  return {};
}

std::string isolate(std::string_view s) { return "\u2068" + std::string(s) + "\u2069"; }

}  // namespace

std::string permissionDescKey(std::string_view permission) {
  auto [suffix, _] = describe(permission);
  if (suffix == "setting_bound") return "plugins.permissions.setting_bound";
  return suffix.empty() ? "" : std::string(kDesc) + suffix;
}

std::string permissionDescription(std::string_view locale, std::string_view permission) {
  auto [suffix, name] = describe(permission);
  if (suffix.empty()) return "";
  if (suffix == "setting_bound") return l10n::T(locale, "plugins.permissions.setting_bound").str() + " " + isolate(name);
  std::string key = std::string(kDesc) + suffix;
  return name.empty() ? l10n::T(locale, key).str() : l10n::Tf(locale, key, isolate(name));
}

namespace {

void pluginsPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, "plugin_management")) return;
  const Context& ctx = r.context();
  const std::string locale = l10n::RequestLocale(r);
  auto rows = pluginreg::PluginEntryViewsRepo().ListManagedPlugins(ctx, *deps.Db);
  if (!rows) return render::RenderError(w, r, 500, "common.error.server", rows.error());
  auto notices = pluginreg::PluginReleasesRepo().RevocationNotices(ctx, *deps.Db);
  if (!notices) logging::L().Warnf("[plugins] revocation notices: {}", notices.error());
  const bool additional = !deps.SyncPrimaryURL(ctx).empty();
  // A cold cache waits for the marketplace (30 s at most); a stale one is
  // served while it refreshes.
  std::optional<plugins::market::CatalogIndex> index;
  if (auto repo = catalogRepository(deps)) {
    if (auto snap = repo->GetOrFetch(ctx, tillCatalogKey(deps))) {
      index = plugins::market::IndexCatalog(snap->snapshot.get());
    } else {
      logging::L().Infof("[plugins] catalogue unavailable: {}", snap.error());
    }
  }
  // Each plug-in's documentation page: its first live "docs" page entry with
  // a route of its own. An entry placed in a content slot is left out: the
  // slot's own check decides who sees it, and this page cannot ask it.
  std::map<std::string, std::string> docs;
  if (auto pages = pluginreg::PluginEntryViewsRepo().ListPageEntries(ctx, *deps.Db)) {
    for (const auto& e : *pages) {
      if (e.EntryKey != "docs" || e.Route.empty() || !e.Slot.empty() || plugins::ReservedPageRoutePrefix(e.Route)) continue;
      docs.emplace(e.PluginID, e.Route);
    }
  }
  const auto listings = plugins::market::InstallStatusStore(deps.Db.get()).ListingsByPlugin(ctx);
  const std::string q = ToLowerASCII(TrimSpace(r.query().Get("q")));
  nlohmann::json items = nlohmann::json::array(), bundled_items = nlohmann::json::array();
  for (const auto& p : *rows) {
    if (!q.empty() && ToLowerASCII(p.Name).find(q) == std::string::npos &&
        ToLowerASCII(p.ID).find(q) == std::string::npos) {
      continue;
    }
    bool bundled = isBundledPlugin(p.ID, p.TrustLevel);
    nlohmann::json perms = nlohmann::json::array();
    if (auto list = pluginreg::PluginPermissionsRepo().ListPermissions(ctx, *deps.Db, p.ID)) {
      for (const auto& perm : *list) {
        perms.push_back({{"name", perm.Permission}, {"granted", perm.Granted},
                         {"desc", permissionDescription(locale, perm.Permission)}});
      }
    }
    std::optional<plugins::market::PluginSummary> listing;
    if (index && !bundled) {
      auto at = listings.find(p.ID);
      listing = index->Resolve(at == listings.end() ? "" : at->second, p.Author, p.Name);
    }
    bool known = listing && !listing->Version.empty();
    nlohmann::json card = {{"id", p.ID}, {"name", p.Name}, {"version", p.Version}, {"enabled", p.IsActive},
                           {"trust", p.TrustLevel}, {"state", p.InstallState}, {"bundled", bundled},
                           {"mainControlled", bundled && additional}, {"autoNote", ""}, {"uninstallConfirm", ""},
                           {"hasUpdate", known && plugins::market::VersionNewer(listing->Version, p.Version)},
                           {"latest", known ? listing->Version : ""}, {"versionUnknown", !bundled && !known}, {"docsRoute", docs.contains(p.ID) ? docs[p.ID] : ""},
                           {"revoked", false}, {"permissions", perms}};
    if (notices) {
      if (auto it = notices->find(p.ID); it != notices->end()) {
        const auto& n = it->second;
        card["revoked"] = true;
        card["revokedVersion"] = n.Version;
        card["revokedReason"] = n.Reason;
        card["revokedNotice"] = n.Reason.empty()
                                    ? l10n::Tf(locale, "plugins.manage.revoked_notice", isolate(n.Version))
                                    : l10n::Tf(locale, "plugins.manage.revoked_notice_reason", isolate(n.Version),
                                               isolate(n.Reason));
        card["revokedAt"] = n.RevokedAt == Time{} ? "" : FormatRFC3339UTC(n.RevokedAt);
      }
    }
    (bundled ? bundled_items : items).push_back(std::move(card));
  }
  bundled_items.insert(bundled_items.end(), items.begin(), items.end());
  nlohmann::json texts = nlohmann::json::object();
  for (const char* key : {"plugins.manage.error.replica_use_primary", "plugins.manage.error.revoked",
                          "plugins.manage.error.bundled_no_uninstall", "plugins.install.error.code_refused_appstore",
                          "plugins.manage.error.bundled_trust_fixed"}) {
    texts[key] = l10n::T(locale, key).str();
  }
  nlohmann::json page = {{"items", bundled_items}, {"q", q}, {"errors", texts}};
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.plugins").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"q", tmpl::Value(q)},
                 {"pluginsJSON", tmpl::Value(tmpl::JS{scriptSafeJSON(page.dump())})}};
  renderShellPage(w, r, "ui/pages/plugins.html", tmpl::Value(std::move(data)));
}

}  // namespace

void registerPluginsPage(auth::Router& router, const Deps& deps) {
  registerPluginStore(router, deps);
  router.Handle("GET /plugins", [&deps](http::ResponseWriter& w, http::Request& r) { pluginsPage(w, r, deps); },
                auth::kSignedInRoute);
}

}  // namespace cv::pages::pluginmgmt
