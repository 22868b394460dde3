/*
 * Sorts a declared permission string into a family and turns that into a message key or a finished
 * text in a locale. Both public functions go through describe, so key and text rest on the same
 * classification. It looks in a table of exact strings first, then tries the prefix families in
 * order, where a narrower prefix has to come before a wider one. An empty suffix means the
 * permission has no text, and both functions then return an empty string.
 */
#include "internal/pages/permission_texts.h"

#include <algorithm>
#include <map>

#include "internal/l10n/translate.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::pages {
namespace {

constexpr std::string_view kDesc = "plugins.permissions.desc.";

// An empty string fails, so ":read" is not taken for an entity without a name. Letters and digits
// are ASCII only, whatever the locale.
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
  // Exact strings win over the families: "view:users" gets view_users rather than the general
  // view, and "net:*" is answered before the host check.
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
  // Has to come before the "net:" rule, which would otherwise take the rest as a host name.
  if (p.starts_with("net:validation:")) {
    auto v = plugins::manifest::ParseValidationPermission(p);
    return v && v->IsValidation ? std::pair{std::string("net_validation"), std::string()} : none;
  }
  // A parse error ends with no text; a permission that parses but is not setting-bound goes on to
  // the rules below.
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
  // Splits at the first colon: "orders:read" gives entity_read and "orders", while "a:b:read"
  // leaves the verb "b:read", which matches neither.
  if (colon != std::string_view::npos && nameChars(p.substr(0, colon), "_")) {
    auto verb = p.substr(colon + 1);
    if (verb == "read") return {"entity_read", std::string(p.substr(0, colon))};
    if (verb == "write") return {"entity_write", std::string(p.substr(0, colon))};
  }
  return {};
}

// U+2068 and U+2069 are Unicode's first-strong isolate and its end, so a Latin host name does not
// disturb the order of right-to-left text around it.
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
  // This text takes no argument, so the setting keys follow it after a space, as in "a, b".
  if (suffix == "setting_bound") return l10n::T(locale, "plugins.permissions.setting_bound").str() + " " + isolate(name);
  std::string key = std::string(kDesc) + suffix;
  return name.empty() ? l10n::T(locale, key).str() : l10n::Tf(locale, key, isolate(name));
}

}  // namespace cv::pages
