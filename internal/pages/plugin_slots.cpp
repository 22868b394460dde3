/*
 * Puts plug-in views into the content slots of core screens. contentSlotEntries picks the registry
 * entries that may appear, the asker installed by SetSlotViewsAsker supplies their bodies, and
 * templates turn these into panels. The two routes first check through admitSlotRequest that the
 * slot has a host and the operator the right to see it; renderSetupSlot draws the setup wizard's
 * slot without that check. pluginSlotSections hands out URLs of the single-entry route instead of
 * bodies. The asker and the page hand-off are process-wide and are copied under one mutex before
 * being called.
 */
#include "internal/pages/plugin_slots.h"

#include <algorithm>
#include <regex>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/auth/router.h"
#include "internal/base/hex.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/menu_visibility.h"
#include "internal/pages/partial_render.h"
#include "internal/plugins/permission_check.h"
#include "internal/db/db.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages {

namespace {

constexpr size_t kMaxSlotEntries = 8;

// The content slots plug-ins may name, in the plug-in layer's order.
constexpr std::array<std::string_view, 6> kContentSlots = {
    "item.edit.actions", "reports.panels", "setup.wizard.steps", "eod.footer", "settings.sections", "admin.pages"};

// A slot a core screen hosts, with the right an operator needs to see it.
struct slotHost {
  std::string_view slot;
  std::string_view right;
};
// The setup wizard draws its slot itself, for everyone, so it has no row.
constexpr slotHost kSlotHosts[] = {
    {"item.edit.actions", "catalog_management"},
    {"reports.panels", "reports"},
    {"eod.footer", "eod_report"},
    {"settings.sections", "settings"},
    {"admin.pages", "reports"},
};

// Null for an unknown slot and for "setup.wizard.steps", so the two slot routes answer 404 for the
// wizard's slot. The pointer goes into a static table and stays valid.
const slotHost* hostOf(std::string_view slot) {
  for (const auto& h : kSlotHosts) {
    if (h.slot == slot) return &h;
  }
  return nullptr;
}

bool hostAllows(const slotHost& host, const Deps& deps, http::Request& r) {
  if (!canPerform(deps, r, host.right)) return false;
  // The back office lists plug-in pages inside its administration group,
  // which an operator sees only with at least one entry of it.
  if (host.slot == "admin.pages") return !visibleAdminEntries(deps, r).empty();
  return true;
}

std::string slotDashes(std::string_view slot) {
  std::string out(slot);
  std::replace(out.begin(), out.end(), '.', '-');
  return out;
}

// Guards g_handoff further down as well as g_asker.
std::mutex g_asker_mu;
SlotViewsAsker g_asker;

std::vector<std::optional<tmpl::Value>> askSlotViews(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                                     std::string_view slot,
                                                     const std::vector<pluginreg::PageEntryRow>& entries,
                                                     bool read_only = false) {
  SlotViewsAsker asker;
  {
    // Copied so that the asker runs without the lock: a slow view then holds up neither another
    // request's copy nor SetSlotViewsAsker.
    std::lock_guard lk(g_asker_mu);
    asker = g_asker;
  }
  if (!asker || entries.empty()) return std::vector<std::optional<tmpl::Value>>(entries.size());
  auto bodies = asker(w, r, deps, slot, entries, read_only);
  // Keeps one element per entry even if the asker returned fewer or more, which the indexing in
  // slotPanels and the front() in serveSlotEntry rely on.
  bodies.resize(entries.size());
  return bodies;
}

const std::string kSlotFiles[] = {"ui/partials/pluginview/slot.html", "ui/pages/plugin_view.html"};

void refuseUnhosted(http::ResponseWriter& w) { http::PlainError(w, "404 page not found", 404); }

// Steps shared by both routes: a hosted slot, never cached, for an operator
// who may see it. False when the request was answered.
bool admitSlotRequest(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view slot) {
  const slotHost* host = hostOf(slot);
  if (!host) {
    refuseUnhosted(w);
    return false;
  }
  // Set before the right is checked, so the 403 carries no-store too and a refusal is not reused
  // once the right is given.
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Content-Type-Options", "nosniff");
  if (!hostAllows(*host, deps, r)) {
    http::PlainError(w, http::StatusText(403), 403);
    return false;
  }
  return true;
}

// The panels of the slot's entries that drew a view.
tmpl::List slotPanels(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view slot,
                      bool read_only) {
  auto entries = contentSlotEntries(r.context(), deps, slot);
  auto bodies = askSlotViews(w, r, deps, slot, entries, read_only);
  tmpl::List panels;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!bodies[i]) continue;
    panels.push_back(tmpl::Value(tmpl::Map{{"ID", tmpl::Value(pluginSlotEntryPanelID(slot, entries[i]))},
                                           {"Body", std::move(*bodies[i])}}));
  }
  return panels;
}

void serveWholeSlot(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string slot(r.PathValue("slot"));
  if (!admitSlotRequest(w, r, deps, slot)) return;
  // Entries whose plug-in gave no view are left out; with none left the
  // host's placeholder is replaced by nothing.
  tmpl::List panels = slotPanels(w, r, deps, slot, false);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  if (panels.empty()) return w.WriteHeader(200);
  auto html = renderPartialsText(w, r, kSlotFiles, "pluginview_slot", tmpl::Map{{"Panels", tmpl::Value(std::move(panels))}});
  if (!html) {
    logging::L().Errorf("plugin slot {}: render: {}", slot, html.error());
    return http::PlainError(w, http::StatusText(500), 500);
  }
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

void serveSlotEntry(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string slot(r.PathValue("slot"));
  if (!admitSlotRequest(w, r, deps, slot)) return;
  auto entries = contentSlotEntries(r.context(), deps, slot);
  // Searches the filtered list, not the registry, so an entry without its grant, or one cut off by
  // kMaxSlotEntries, is a 404 here too.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const pluginreg::PageEntryRow& e) {
    return e.PluginID == r.PathValue("plugin") && e.EntryKey == r.PathValue("entry");
  });
  if (it == entries.end()) return refuseUnhosted(w);
  std::string panel = pluginSlotEntryPanelID(slot, *it);
  // Without an answer the entry is drawn unavailable rather than as a gap;
  // the host's card carries the entry's label as its heading.
  auto bodies = askSlotViews(w, r, deps, slot, {*it});
  tmpl::Value body = bodies.front() ? std::move(*bodies.front())
                                    : tmpl::Value(tmpl::Map{{"Route", tmpl::Value(it->Route)},
                                                            {"Target", tmpl::Value(panel)},
                                                            {"Unavailable", tmpl::Value(true)}});
  auto html = renderPartialsText(w, r, kSlotFiles, "pluginview_slot_entry",
                                 tmpl::Map{{"ID", tmpl::Value(panel)}, {"Body", std::move(body)}});
  if (!html) {
    logging::L().Errorf("plugin slot {}: render entry: {}", slot, html.error());
    return http::PlainError(w, http::StatusText(500), 500);
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

// Tests only whether id has the shape pluginSlotEntryPanelID gives for this slot, not whether such
// an entry exists. For "eod.footer" the id must be "plugin-slot-eod-footer-" followed by one
// decimal digit or 16 lower-case hex digits. Slots without a host row and "admin.pages" are always
// refused.
bool pluginSlotPanelOf(std::string_view slot, std::string_view id) {
  if (!hostOf(slot) || slot == "admin.pages") return false;
  static const std::regex shaped("^plugin-slot-[a-z0-9-]{1,64}$"), rest("^(?:[0-9]|[0-9a-f]{16})$");
  const std::string prefix = "plugin-slot-" + slotDashes(slot) + "-";
  const std::string s(id);
  // starts_with has to come before substr, which throws when the position lies past the end.
  return std::regex_match(s, shaped) && s.starts_with(prefix) && std::regex_match(s.substr(prefix.size()), rest);
}

// Without a database, or when the listing fails, the slot is simply empty, so callers need no
// error path.
std::vector<pluginreg::PageEntryRow> contentSlotEntries(const Context& ctx, const Deps& deps, std::string_view slot) {
  if (!deps.Db) return {};
  auto listed = pluginreg::PluginEntryViewsRepo().ListPageEntries(ctx, *deps.Db);
  if (!listed) {
    logging::L().Warnf("plugin slot {}: list entries: {}", slot, listed.error());
    return {};
  }
  std::string permission = "ui:slot:" + std::string(slot);
  std::vector<pluginreg::PageEntryRow> out;
  for (auto& e : *listed) {
    if (e.Slot != slot || e.View.empty() || !e.Route.starts_with("/plugin/")) continue;
    // A check that fails skips this entry alone. A refusal is logged only when the check reports
    // it as the first, since a slot may be drawn over and over.
    auto check = plugins::CheckPermissionAuditOnce(ctx, *deps.Db, e.PluginID, permission);
    if (!check) {
      logging::L().Warnf("plugin slot {}: {} \"{}\" skipped: {}", slot, e.PluginID, e.View, check.error());
      continue;
    }
    if (!check->granted) {
      if (check->first_refusal) {
        logging::L().Warnf("plugin slot {}: {} \"{}\" skipped: {} not granted", slot, e.PluginID, e.View, permission);
      }
      continue;
    }
    out.push_back(std::move(e));
  }
  // Byte order, whatever the entries' own sort orders: a plug-in cannot push
  // itself ahead of the others.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.PluginID != b.PluginID ? a.PluginID < b.PluginID : a.EntryKey < b.EntryKey;
  });
  // Cut after sorting, so the same entries stay from one request to the next: of 11, the last
  // three by plug-in id and entry key go undrawn.
  if (out.size() > kMaxSlotEntries) {
    logging::L().Warnf("plugin slot {}: {} entries, drawing the first {}", slot, out.size(), kMaxSlotEntries);
    out.resize(kMaxSlotEntries);
  }
  return out;
}

// Depends on the plug-in id and entry key only, so the result stays the same when labels, routes
// or the order of entries change. Sixteen hex digits are 64 bits of the hash, the length
// pluginSlotPanelOf expects.
std::string pluginSlotEntryID(const pluginreg::PageEntryRow& entry) {
  std::string input = entry.PluginID;
  // The NUL keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise hash the
  // same.
  input.push_back('\0');
  input += entry.EntryKey;
  return SHA256Hex(input).substr(0, 16);
}

std::string pluginSlotEntryPanelID(std::string_view slot, const pluginreg::PageEntryRow& entry) {
  return "plugin-slot-" + slotDashes(slot) + "-" + pluginSlotEntryID(entry);
}

// An empty slot passes without a check. Only the operator's side is judged here; the plug-in's own
// grant is left to contentSlotEntries.
bool pluginEntrySlotAllowed(const Deps& deps, http::Request& r, std::string_view slot) {
  if (slot.empty()) return true;
  const slotHost* host = hostOf(slot);
  return host && hostAllows(*host, deps, r);
}

// Asks no plug-in for a view: each section carries the URL that serveSlotEntry answers, so a
// screen can list its sections before any view is drawn.
std::vector<pluginSlotSection> pluginSlotSections(const Deps& deps, http::Request& r, std::string_view slot,
                                                  std::string_view key_prefix) {
  if (!slot.empty()) {
    const slotHost* host = hostOf(slot);
    if (!host || !hostAllows(*host, deps, r)) return {};
  }
  std::string locale = l10n::RequestLocale(r);
  std::vector<pluginSlotSection> out;
  for (const auto& e : contentSlotEntries(r.context(), deps, slot)) {
    // Plug-in id and entry key are path-escaped so that a slash in one cannot add a path segment
    // and miss the route.
    out.push_back({.Key = std::string(key_prefix) + pluginSlotEntryID(e),
                   .LabelKey = e.Label,
                   .Label = l10n::T(locale, e.Label).str(),
                   .Route = e.Route,
                   .URL = fmt::format("/ui/slot/{}/{}/{}", slot, http::PathEscape(e.PluginID),
                                      http::PathEscape(e.EntryKey)),
                   .SettingsURL = "/plugins/" + http::PathEscape(e.PluginID) + "/settings"});
  }
  return out;
}

namespace {
PluginPageHandoff g_handoff;
}  // namespace

void SetPluginPageHandoff(PluginPageHandoff handoff) {
  std::lock_guard lk(g_asker_mu);
  g_handoff = std::move(handoff);
}

// An unset hand-off gives false, the same as one that itself returned false.
bool handOffToPluginPage(http::ResponseWriter& w, http::Request& r) {
  PluginPageHandoff handoff;
  {
    std::lock_guard lk(g_asker_mu);
    handoff = g_handoff;
  }
  return handoff && handoff(w, r);
}

void SetSlotViewsAsker(SlotViewsAsker asker) {
  std::lock_guard lk(g_asker_mu);
  g_asker = std::move(asker);
}

// Makes no check of the operator's right and asks for the views read-only. A render failure is
// logged and gives the same empty string as a slot without views, so the caller cannot tell the
// two apart.
std::string renderSetupSlot(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  constexpr std::string_view kSlot = "setup.wizard.steps";
  tmpl::List panels = slotPanels(w, r, deps, kSlot, true);
  if (panels.empty()) return "";
  auto html = renderPartialsText(w, r, kSlotFiles, "pluginview_slot", tmpl::Map{{"Panels", tmpl::Value(std::move(panels))}});
  if (!html) {
    logging::L().Warnf("plugin slot {}: render failed ({})", kSlot, html.error());
    return "";
  }
  return std::move(*html);
}

void registerPluginSlots(auth::Router& router, const Deps& deps) {
  for (std::string_view slot : kContentSlots) {
    // Only logs: a name added to kContentSlots without a row in kSlotHosts would have both routes
    // answer 404.
    if (!hostOf(slot) && slot != "setup.wizard.steps") {
      logging::L().Errorf("plugin content slot \"{}\" has no host screen", slot);
    }
  }
  // The handlers hold deps by reference, so it has to outlive the router.
  router.Handle(
      "GET /ui/slot/{slot}", [&deps](http::ResponseWriter& w, http::Request& r) { serveWholeSlot(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "GET /ui/slot/{slot}/{plugin}/{entry}",
      [&deps](http::ResponseWriter& w, http::Request& r) { serveSlotEntry(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages
