#pragma once
// Content slots: the places on core screens where plug-ins draw panels of
// their own. A plug-in fills a slot with a page entry that names the slot
// ("content_slot") and holds the permission "ui:slot:" plus the slot's name.
// This file keeps the host table (which screen shows which slot, and who may
// see it), the choice and order of a slot's entries, their stable ids, the
// sections the settings page lists, and the two "/ui/slot/" routes.
//
// The host table and the slot list are fixed; everything here is safe from
// any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pluginreg/entry_views_repo.h"
#include "platform/template/value.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

struct Deps;

// A slot's entry as a section or link of its host screen, without asking the
// plug-in: Key is the host's prefix plus the entry id, URL the entry's own
// fragment address under "/ui/slot/".
struct pluginSlotSection {
  std::string Key;
  std::string LabelKey;
  std::string Label;
  std::string Route;
  std::string URL;
  std::string SettingsURL;  // the plug-in's own settings page
};

// The slot's live page entries that may draw in it (view set, route under
// "/plugin/", "ui:slot:" granted), by plug-in id then entry key, at most 8.
std::vector<pluginreg::PageEntryRow> contentSlotEntries(const Context& ctx, const Deps& deps, std::string_view slot);

// The lower-case hexadecimal form of the first 8 bytes of SHA-256 over the
// plug-in id, a zero byte and the entry key: stable across restarts.
std::string pluginSlotEntryID(const pluginreg::PageEntryRow& entry);
// "plugin-slot-", the slot with "." written "-", "-" and the entry id.
std::string pluginSlotEntryPanelID(std::string_view slot, const pluginreg::PageEntryRow& entry);

// Whether id names a panel of the slot: "plugin-slot-", the slot with dashes,
// "-" and an entry id or a single digit; never for a slot no screen hosts
// as panels ("admin.pages" lists links).
bool pluginSlotPanelOf(std::string_view slot, std::string_view id);

// Whether the operator may see the slot: an empty name is allowed, a slot
// that no screen hosts is not, otherwise the slot's own rule decides.
bool pluginEntrySlotAllowed(const Deps& deps, http::Request& r, std::string_view slot);

// The slot's sections for the request's operator: none when the slot has no
// host screen or its rule refuses.
std::vector<pluginSlotSection> pluginSlotSections(const Deps& deps, http::Request& r, std::string_view slot,
                                                  std::string_view key_prefix);

// Asks the slot's entries for their views, all at once, and answers each
// panel's body in the entries' order (nothing where the plug-in gave no
// view). The plug-in screens set it; without it no entry answers.
// A read-only body draws no actions and no forms.
using SlotViewsAsker = std::function<std::vector<std::optional<tmpl::Value>>(
    http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view slot,
    const std::vector<pluginreg::PageEntryRow>& entries, bool read_only)>;
void SetSlotViewsAsker(SlotViewsAsker asker);

// The catch-all's hand-off: serves a path that no route of the till claims
// when a plug-in's page entry has it, answering false when none does. The
// plug-in screens set it.
using PluginPageHandoff = std::function<bool(http::ResponseWriter& w, http::Request& r)>;
void SetPluginPageHandoff(PluginPageHandoff handoff);
bool handOffToPluginPage(http::ResponseWriter& w, http::Request& r);

// The setup wizard's plug-in panels ("setup.wizard.steps"), read-only, as
// trusted HTML; empty when no entry drew one.
std::string renderSetupSlot(http::ResponseWriter& w, http::Request& r, const Deps& deps);

// "GET /ui/slot/{slot}" and "GET /ui/slot/{slot}/{plugin}/{entry}".
void registerPluginSlots(auth::Router& router, const Deps& deps);

}  // namespace cv::pages
